/*
 * Checks three things: the start-up repair of settings.json and state.json, the test that decides
 * whether a file's text is readable JSON, and the read of a state key that falls back to
 * settings.json. The table tests give each row a fresh folder, write its starting files, begin a
 * log capture, make one call, then compare the files left on disk and the captured lines. A
 * capture counts what is logged after it is built, so it comes after the set-up. Expected lines
 * are compared in order and by number, which makes an unexpected message a failure too.
 */
#include "state_store/state_store.hpp"

#include "unit/test_app.hpp"

#include "common/json_reader.hpp"
#include "shell/store.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halvorix {
namespace {

using test::LogCapture;
using test::TempDir;
namespace fs = std::filesystem;

// Held as its own string and joined with + at run time. Inside one literal, a following letter
// from a to f or a digit would be taken as part of the last hex escape.
const std::string kBom = "\xEF\xBB\xBF";
// Stands for "a directory of this name" in the tables below.
const std::string kDir = "<directory>";

// Writes a row's starting files into the folder. A value equal to kDir makes a directory in place
// of a file, which is how the rows provoke read, write and rename errors without depending on
// permissions.
void place(const fs::path& dir, const std::map<std::string, std::string>& files) {
    for (const auto& [name, bytes] : files) {
        if (bytes == kDir) {
            // The child keeps the directory from being empty, so a plain remove cannot clear it
            // and a file cannot be renamed over it.
            fs::create_directories(dir / name / "inside");
        } else {
            test::write_file(dir / name, bytes);
        }
    }
}

// One expected log line. The target is not part of it, because each test compares all its lines
// with a single fixed target.
struct Logged {
    log::Level level;
    std::string message;  // "{dir}" stands for the test folder
};

// One row of the repair table. Files that `after` does not name are not compared, apart from the
// general check for temporary names. The default on the last member lets most rows leave it out.
struct RepairCase {
    const char* what;
    std::map<std::string, std::string> before;
    // Expected content per file; nullopt: the file must not exist.
    std::map<std::string, std::optional<std::string>> after;
    // Whole messages, in the order they must be logged. These come before any line matched by
    // prefix, and an empty list in both means the repair must stay silent.
    std::vector<Logged> logs;
    // A log message that must start with this text (an OS error text follows).
    std::vector<Logged> log_prefixes = {};
};

// Puts the test folder into an expected message, since its path is known only at run time. With
// the folder /tmp/x, "{dir}/state.json.corrupto" becomes "/tmp/x/state.json.corrupto". Only the
// first "{dir}" is replaced, 5 being its length; text without it comes back unchanged.
std::string with_dir(std::string text, const fs::path& dir) {
    const auto at = text.find("{dir}");
    if (at != std::string::npos) text.replace(at, 5, dir.string());
    return text;
}

TEST(RepairStoreFiles, Cases) {
    using L = log::Level;
    // Has no newline at the end. Files are compared byte for byte, so the row that adds "\n" shows
    // that the copy is taken from the raw bytes and not from JSON written out again.
    const std::string obj = R"({"paper_state":{"enabled":true}})";
    // Damage with a usable .bak ends in a Warn line and the copy's content under the original
    // name. Damage without one ends in an Error line and the bytes moved to .corrupto, which
    // replaces an older file there: "older" gives way to "{}x" in the row where both files are
    // damaged. A .bak that cannot be used keeps its bytes, and one that starts with a BOM keeps it
    // even though the restored file does not.
    const std::vector<RepairCase> cases = {
        {"no files: nothing is created or logged", {}, {{"settings.json", std::nullopt}, {"state.json", std::nullopt},
                                                        {"settings.json.bak", std::nullopt}}, {}},
        {"valid file: .bak gets the same bytes, nothing logged",
         {{"settings.json", obj + "\n"}},
         {{"settings.json", obj + "\n"}, {"settings.json.bak", obj + "\n"}},
         {}},
        {"valid file replaces a damaged .bak",
         {{"state.json", R"({"a":[1]})"}, {"state.json.bak", "{"}},
         {{"state.json", R"({"a":[1]})"}, {"state.json.bak", R"({"a":[1]})"}},
         {}},
        // A store reads a top level that is not an object as empty, and its
        // next save would overwrite the file and then the copy.
        {"a bare number is set aside, its object copy restores it",
         {{"state.json", " 42 "}, {"state.json.bak", obj}},
         {{"state.json", obj}, {"state.json.bak", obj}},
         {{L::Warn, "state.json estaba corrupto: restaurado desde la copia de seguridad"}}},
        {"an array with no usable copy is set aside, the copy stays",
         {{"settings.json", "[1]"}, {"settings.json.bak", "null"}},
         {{"settings.json", std::nullopt}, {"settings.json.corrupto", "[1]"}, {"settings.json.bak", "null"}},
         {{L::Error, "settings.json estaba corrupto y no había copia válida: se apartó como {dir}/settings.json.corrupto"}}},
        {"a text at the top level is set aside",
         {{"state.json", R"("x")"}},
         {{"state.json", std::nullopt}, {"state.json.corrupto", R"("x")"}, {"state.json.bak", std::nullopt}},
         {{L::Error, "state.json estaba corrupto y no había copia válida: se apartó como {dir}/state.json.corrupto"}}},
        {"BOM is removed from the file and its copy",
         {{"state.json", kBom + obj}},
         {{"state.json", obj}, {"state.json.bak", obj}},
         {{L::Warn, "state.json tenía BOM: se reescribe sin él"}}},
        {"empty file restored from a valid .bak, the copy stays",
         {{"settings.json", ""}, {"settings.json.bak", obj}},
         {{"settings.json", obj}, {"settings.json.bak", obj}, {"settings.json.corrupto", std::nullopt}},
         {{L::Warn, "settings.json estaba corrupto: restaurado desde la copia de seguridad"}}},
        {"a .bak with a BOM restores without it",
         {{"settings.json", "{}x"}, {"settings.json.bak", kBom + "{}"}},
         {{"settings.json", "{}"}, {"settings.json.bak", kBom + "{}"}},
         {{L::Warn, "settings.json estaba corrupto: restaurado desde la copia de seguridad"}}},
        {"empty file without a copy is set aside",
         {{"state.json", ""}},
         {{"state.json", std::nullopt}, {"state.json.corrupto", ""}, {"state.json.bak", std::nullopt}},
         {{L::Error, "state.json estaba corrupto y no había copia válida: se apartó como {dir}/state.json.corrupto"}}},
        {"a file holding only a BOM is damaged",
         {{"state.json", kBom}},
         {{"state.json", std::nullopt}, {"state.json.corrupto", kBom}},
         {{L::Error, "state.json estaba corrupto y no había copia válida: se apartó como {dir}/state.json.corrupto"}}},
        {"trailing garbage after {} is damaged, both damaged: .bak stays",
         {{"state.json", "{}x"}, {"state.json.bak", "nope"}, {"state.json.corrupto", "older"}},
         {{"state.json", std::nullopt}, {"state.json.corrupto", "{}x"}, {"state.json.bak", "nope"}},
         {{L::Error, "state.json estaba corrupto y no había copia válida: se apartó como {dir}/state.json.corrupto"}}},
        {"both files, settings first; history.json is never touched",
         {{"settings.json", ""}, {"state.json", kBom + "{}"}, {"history.json", "{"}},
         {{"settings.json.corrupto", ""}, {"state.json", "{}"}, {"state.json.bak", "{}"}, {"history.json", "{"},
          {"history.json.bak", std::nullopt}, {"history.json.corrupto", std::nullopt}},
         {{L::Error, "settings.json estaba corrupto y no había copia válida: se apartó como {dir}/settings.json.corrupto"},
          {L::Warn, "state.json tenía BOM: se reescribe sin él"}}},
        {"unreadable file: left alone, its .bak neither read nor written",
         {{"settings.json", kDir}, {"settings.json.bak", "{}"}},
         {{"settings.json.bak", "{}"}, {"settings.json.corrupto", std::nullopt}},
         {},
         {{L::Warn, "no se pudo leer settings.json: "}}},
        {"a .bak that cannot be written is reported, the file is kept",
         {{"state.json", "{}"}, {"state.json.bak", kDir}},
         {{"state.json", "{}"}},
         {},
         {{L::Warn, "no se pudo guardar la copia de state.json: "}}},
        {"a failed set-aside is reported instead of the set-aside line",
         {{"state.json", "{"}, {"state.json.corrupto", kDir}},
         {{"state.json", "{"}},
         {},
         {{L::Warn, "no se pudo apartar state.json como {dir}/state.json.corrupto: "}}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each row, so that a .bak or .corrupto from one row cannot affect the
        // next.
        TempDir dir;
        place(dir.path(), c.before);
        // Begun after the files are placed and directly before the call, so the lines counted
        // below come from the repair.
        LogCapture capture;
        repair_store_files(dir.path());

        // nullopt and "" mean different things here: the first wants no file at all, the second a
        // file of zero bytes, as with the .corrupto of an empty state.json.
        for (const auto& [name, want] : c.after) {
            SCOPED_TRACE(name);
            if (!want) {
                EXPECT_FALSE(fs::exists(dir.path() / name));
            } else {
                // A directory of that name would also count as existing, so the kind is checked
                // before the bytes are read. A failed ASSERT leaves the whole test, and the later
                // rows do not run.
                ASSERT_TRUE(fs::is_regular_file(dir.path() / name));
                EXPECT_EQ(test::read_file(dir.path() / name), *want);
            }
        }
        // Only the expected files remain: no temporary files are left behind.
        for (const auto& entry : fs::directory_iterator(dir.path()))
            EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();

        const auto lines = capture.lines();
        // Must be an ASSERT: the loops below index `lines` by the expected counts and would read
        // past its end if fewer lines had been logged.
        ASSERT_EQ(lines.size(), c.logs.size() + c.log_prefixes.size());
        for (std::size_t i = 0; i < c.logs.size(); ++i) {
            EXPECT_EQ(lines[i].level, c.logs[i].level);
            EXPECT_EQ(lines[i].target, "halvorix");
            EXPECT_EQ(lines[i].message, with_dir(c.logs[i].message, dir.path()));
        }
        for (std::size_t i = 0; i < c.log_prefixes.size(); ++i) {
            // Prefix lines follow the exact ones. With one exact line, prefix 0 would be compared
            // with lines[1]; in the present rows that use prefixes, `logs` is empty and the index
            // starts at 0.
            const auto& line = lines[c.logs.size() + i];
            const std::string prefix = with_dir(c.log_prefixes[i].message, dir.path());
            EXPECT_EQ(line.level, c.log_prefixes[i].level);
            EXPECT_EQ(line.target, "halvorix");
            // rfind with position 0 can match only at the very start, so this is a starts-with
            // test.
            EXPECT_EQ(line.message.rfind(prefix, 0), 0u) << line.message;
            // The prefixes end in ": ", and the reason from the system has to follow. A message
            // equal to the prefix would pass the line above but fail here.
            EXPECT_GT(line.message.size(), prefix.size()) << "the error text is missing";
        }
    }
}

// Checks the text rule alone, where any JSON value at the top level is accepted. That the top
// level must also be an object is a separate demand of the repair: an array is valid here, yet
// "[1]" in settings.json is set aside in the table above.
TEST(RepairStoreFiles, ValidityTest) {
    using namespace std::string_literals;
    // Rows holding a NUL need the s suffix, which keeps the literal's full length. Without it
    // "{}\0" would be cut at the NUL to "{}" and wrongly count as a valid text. Numbers must fit a
    // double, whose largest value is about 1.8e308, so 1e308 passes and 1e400 does not.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"{}", true},
        {"{}\n", true},
        {" \t\r\n[1, 2.5e-3, -0, \"x\", true, false, null] \r\n", true},
        {R"({"a":{"b":[{}]},"c":"\u00e9\n"})", true},
        {"\"ñ €\"", true},
        {R"("\ud83d\ude00")", true},  // a surrogate pair
        {"1e308", true},
        // What the store cannot read is not valid either.
        {"1e400", false},
        {R"({"paper_state":{"initialBalance":-1e400}})", false},
        {R"("\ud800")", false},   // a lone surrogate escape
        {R"("\udc00x")", false},
        {"{\"a\":1}\0x"s, false},  // a NUL byte and text after it
        {"{}\0"s, false},
        {"", false},
        {"   ", false},
        {"{}x", false},
        {"{} {}", false},
        {"\f{}", false},  // form feed is not JSON white space
        {kBom + "{}", false},  // a second mark after the removed one
        {"[1,]", false},
        {R"({"a":1,})", false},
        {R"({"a" 1})", false},
        {"{1:2}", false},
        {"01", false},
        {"1.", false},
        {"-", false},
        {"tru", false},
        {"nul", false},
        {"\"a\tb\"", false},     // raw control character
        {"\"\\x\"", false},      // unknown escape
        {"\"\\u12G4\"", false},
        {"\"\xff\"", false},     // not UTF-8
        {"\"\xC0\xAF\"", false}, // overlong
        {"\"\xED\xA0\x80\"", false},  // encoded surrogate
        {"\"abc", false},
        {"[", false},
        {"]", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_store_content(text), valid) << text;

    // Nesting up to the strict reader's cap is valid; deeper is damaged.
    const std::size_t cap = json::kMaxDepth;
    // The two sides of the limit: exactly kMaxDepth open brackets pass, one more fails. The cap is
    // read from the JSON reader, so the test follows it if it changes.
    EXPECT_TRUE(is_valid_store_content(std::string(cap, '[') + std::string(cap, ']')));
    EXPECT_FALSE(is_valid_store_content(std::string(cap + 1, '[') + std::string(cap + 1, ']')));
    // Deep enough that a reader recursing once per bracket with no limit could run out of stack.
    // The check has to answer false here, not crash.
    const std::size_t depth = 200000;
    EXPECT_FALSE(is_valid_store_content(std::string(depth, '[') + std::string(depth, ']')));
}

// One rule for "readable": every object the repair lets through opens in the
// store with its content, and every one it refuses would have opened empty
// (and been overwritten by the next save). The refused ones are set aside
// with the repair's error line.
TEST(RepairStoreFiles, WhatTheStoreCannotReadIsSetAside) {
    using namespace std::string_literals;
    // The same depth inside an object, so that the refusal comes from the nesting and not from the
    // kind of top level.
    const std::string deep = R"({"paper_state":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
    // Each readable row has exactly one top-level key, which is why the length compared below is
    // 1. The row with 500 brackets is 501 levels deep, counting the object around them.
    const std::vector<std::pair<std::string, bool>> files = {
        {R"({"paper_state":{"usdt":1e308}})", true},
        {R"({"paper_state":"\ud83d\ude00"})", true},
        {R"({"paper_state":)" + std::string(500, '[') + std::string(500, ']') + "}", true},
        {R"({"paper_state":{"usdt":1e400}})", false},
        {R"({"paper_state":"\ud800"})", false},
        {"{\"paper_state\":1}\0{\"x\":2}"s, false},
        {deep, false},
        {R"([{"paper_state":1}])", false},  // a top level that is not an object
        {"1", false},
    };
    for (const auto& [content, readable] : files) {
        // Shortened because the deep row is over 400,000 characters long and would flood a failure
        // message.
        SCOPED_TRACE(content.substr(0, 60));
        TempDir dir;
        test::write_file(dir.path() / "state.json", content);
        // Asks the store first, on the file as written, and the repair afterwards. The store
        // object is a temporary that is never saved, so the repair still finds the original bytes.
        EXPECT_EQ(shell::StoreFile(dir.path() / "state.json").length(), readable ? 1u : 0u);

        LogCapture capture;
        repair_store_files(dir.path());
        const auto lines = capture.lines();
        if (readable) {
            EXPECT_TRUE(lines.empty());
            // A file that passes is copied as it stands, so the .bak must equal the content
            // exactly.
            EXPECT_EQ(test::read_file(dir.path() / "state.json.bak"), content);
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, log::Level::Error);
            EXPECT_EQ(lines[0].message, "state.json estaba corrupto y no había copia válida: se apartó como " +
                                            (dir.path() / "state.json.corrupto").string());
            EXPECT_FALSE(fs::exists(dir.path() / "state.json"));
            EXPECT_EQ(test::read_file(dir.path() / "state.json.corrupto"), content);
            // The program then starts from an empty store, without crashing.
            test::TestApp app(dir.path());
            // nullopt because state.json has been moved away and the folder has no settings.json
            // from which the key could be migrated.
            EXPECT_EQ(state_store_get(app.handle(), "paper_state"), std::nullopt);
        }
    }
}

// Saves interrupted by a kill leave "<file>.tmp-<pid>-<n>" behind; the
// repair removes those of processes that no longer run, and nothing else.
TEST(RepairStoreFiles, RemovesLeftoverTemporaryFiles) {
    TempDir dir;
    // A process that has ended: its pid is free (and not reused this soon).
    pid_t dead = ::fork();
    ASSERT_GE(dead, 0);
    // _exit ends the child at once. A normal exit would run the exit handlers and flush the output
    // buffers inherited from the test process, which could print its text twice.
    if (dead == 0) ::_exit(0);
    // Waiting also reaps the child. Until then it stays in the process table and its pid would
    // still look taken.
    ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
    const std::string gone = std::to_string(dead);
    // The parent's pid belongs to a running process other than this one, so the check cannot pass
    // merely by knowing the test's own pid.
    const std::string alive = std::to_string(::getppid());  // the test's parent still runs
    const std::vector<std::string> leftovers = {"state.json.tmp-" + gone + "-0", "settings.json.tmp-" + gone + "-17",
                                                "history.json.tmp-" + gone + "-3"};
    // Each of the first four misses one condition for removal: the owner still runs, the pid is
    // not a number, there is no pid at all, or the last number is absent. The fifth is a normal
    // state file.
    const std::vector<std::string> kept = {"state.json.tmp-" + alive + "-0", "notes.tmp-x-1", "state.json.tmp-",
                                           "a.tmp-12-", "state.json"};
    // The content is cut-off JSON, as an interrupted save could leave it. The name decides, not
    // the content: the kept files hold valid JSON.
    for (const auto& name : leftovers) test::write_file(dir.path() / name, "{\"half\":");
    for (const auto& name : kept) test::write_file(dir.path() / name, "{}");

    LogCapture capture;
    repair_store_files(dir.path());
    for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
    const auto lines = capture.lines();
    // One summary line for all removals. The state.json among the kept files is valid and
    // settings.json is absent, so neither adds a message. The 3 in the text is the number of
    // leftovers.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Info);
    EXPECT_EQ(lines[0].message, "se eliminaron 3 archivos temporales de guardados interrumpidos");
}

// A FIFO (or any file that is not a regular file) at a state file's path is
// reported as unreadable and never blocks the start: neither the repair nor
// the store waits for a writer that will never come.
TEST(RepairStoreFiles, FifoAtStatePathDoesNotBlock) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir.path() / "state.json").c_str(), 0600), 0);
    // This FIFO is reached only because settings.json is damaged: "{" makes the repair look for a
    // copy. The FIFO does not count as one, so settings.json ends up as .corrupto.
    ASSERT_EQ(::mkfifo((dir.path() / "settings.json.bak").c_str(), 0600), 0);
    test::write_file(dir.path() / "settings.json", "{");

    LogCapture capture;
    // Runs repair, app start and read on another thread, so that this one can give up waiting if
    // any of the three blocks.
    auto done = std::async(std::launch::async, [&] {
        repair_store_files(dir.path());
        test::TestApp app(dir.path());
        return state_store_get(app.handle(), "paper_state");
    });
    // A FIFO opened for reading without a writer blocks forever; rather than
    // hang, the test fails and ends its process (the blocked thread cannot
    // be joined).
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "opening a FIFO at a state file's path blocked";
        // _Exit does not flush the output streams, so without this the failure text could be lost.
        std::fflush(nullptr);
        // Returning from the test would not help: the destructor of a future from std::async waits
        // for its task, and the test would hang there.
        std::_Exit(1);
    }
    // get() also rethrows an exception from the task, which then fails the test. The value is
    // absent because state.json cannot be read and settings.json has already been set aside.
    EXPECT_EQ(done.get(), std::nullopt);
    const auto lines = capture.lines();
    // settings.json is handled before state.json, which fixes the order of the two lines. Starting
    // the app and reading the key must add none.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "settings.json estaba corrupto y no había copia válida: se apartó como " +
                                    (dir.path() / "settings.json.corrupto").string());
    EXPECT_EQ(lines[1].level, log::Level::Warn);
    EXPECT_EQ(lines[1].message, "no se pudo leer state.json: no es un archivo regular");
    EXPECT_TRUE(fs::is_fifo(dir.path() / "state.json"));  // left alone
}

// One row for reading "paper_state": the files before the read, the answer, what state.json holds
// afterwards, and the log.
struct GetCase {
    const char* what;
    std::map<std::string, std::string> files;  // in the data folder before the first read
    // An outer nullopt means the key was not found, while a JSON null inside means it was found
    // and holds null. The row with null in state.json relies on this difference: null must not
    // trigger a migration.
    std::optional<nlohmann::json> want;
    std::optional<nlohmann::json> state_on_disk;  // paper_state in state.json afterwards; nullopt: absent
    std::vector<Logged> logs;
    std::vector<Logged> log_prefixes = {};
};

TEST(StateStoreGet, Cases) {
    using L = log::Level;
    const std::string legacy = R"({"paper_state":{"enabled":true,"initialBalance":10000}})";
    const nlohmann::json legacy_value = nlohmann::json::parse(legacy)["paper_state"];
    // A value in state.json wins. Otherwise the one in settings.json is returned and also saved to
    // state.json, with one Info line. If that save fails, as it does where state.json is a
    // directory, the caller still gets the value and a Warn line replaces the Info line.
    const std::vector<GetCase> cases = {
        {"state.json answers; settings.json is not consulted",
         {{"state.json", R"({"paper_state":{"enabled":false}})"}, {"settings.json", legacy}},
         nlohmann::json{{"enabled", false}},
         nlohmann::json{{"enabled", false}},
         {}},
        {"null in state.json is a value",
         {{"state.json", R"({"paper_state":null})"}, {"settings.json", legacy}},
         nlohmann::json(nullptr),
         nlohmann::json(nullptr),
         {}},
        {"missing in both", {{"state.json", "{}"}, {"settings.json", "{}"}}, std::nullopt, std::nullopt, {}},
        {"migrated from settings.json",
         {{"settings.json", legacy}},
         legacy_value,
         legacy_value,
         {{L::Info, "estado migrado de settings.json a state.json: paper_state"}}},
        {"a damaged state.json opens empty: the old copy is migrated over it",
         {{"state.json", "[1]"}, {"settings.json", legacy}},
         legacy_value,
         legacy_value,
         {{L::Info, "estado migrado de settings.json a state.json: paper_state"}}},
        {"the migration's save fails: warned, value still answered",
         {{"state.json", kDir}, {"settings.json", legacy}},
         legacy_value,
         std::nullopt,
         {},
         {{L::Warn, "no se pudo migrar paper_state a state.json: "}}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        place(dir.path(), c.files);
        // Built after the files are in place and before the capture, so anything logged while the
        // app starts is not counted.
        test::TestApp app(dir.path());
        LogCapture capture;

        EXPECT_EQ(state_store_get(app.handle(), "paper_state"), c.want);

        // False when no file was written and in the row where state.json is a directory, neither
        // of which can be parsed.
        if (fs::is_regular_file(dir.path() / "state.json")) {
            // With false as the last argument, broken JSON gives a discarded value instead of an
            // exception. Such a value is not an object, so the check for an absent key can still
            // be made on it.
            const auto on_disk = nlohmann::json::parse(test::read_file(dir.path() / "state.json"), nullptr, false);
            if (c.state_on_disk) {
                // The fallback text "absent" equals none of the expected values, so a missing key
                // shows up as a mismatch, even in the row that expects null.
                EXPECT_EQ(on_disk.value("paper_state", nlohmann::json("absent")), *c.state_on_disk);
            } else {
                EXPECT_FALSE(on_disk.is_object() && on_disk.contains("paper_state"));
            }
        } else {
            // Without a regular state.json, the row must not have expected a saved value.
            EXPECT_FALSE(c.state_on_disk.has_value());
        }
        // The legacy copy is never removed.
        if (c.files.count("settings.json")) {
            EXPECT_EQ(test::read_file(dir.path() / "settings.json"), c.files.at("settings.json"));
        }

        const auto lines = capture.lines();
        // Guards the indexing below, as in the repair test.
        ASSERT_EQ(lines.size(), c.logs.size() + c.log_prefixes.size());
        for (std::size_t i = 0; i < c.logs.size(); ++i) {
            EXPECT_EQ(lines[i].level, c.logs[i].level);
            // Lines from the state read carry their own target, unlike the plain "halvorix" of the
            // repair.
            EXPECT_EQ(lines[i].target, "halvorix::state_store");
            EXPECT_EQ(lines[i].message, c.logs[i].message);
        }
        for (std::size_t i = 0; i < c.log_prefixes.size(); ++i) {
            const auto& line = lines[c.logs.size() + i];
            EXPECT_EQ(line.level, c.log_prefixes[i].level);
            EXPECT_EQ(line.target, "halvorix::state_store");
            EXPECT_EQ(line.message.rfind(c.log_prefixes[i].message, 0), 0u) << line.message;
        }
    }
}

// Reads a migrated key twice. The first read copies it from settings.json and logs once; if the
// second went to the old file again, a second line would appear.
TEST(StateStoreGet, MigratedValueIsSharedAndReadOnceFromTheLegacyFile) {
    TempDir dir;
    test::write_file(dir.path() / "settings.json", R"({"price_alerts":[{"id":"a"}]})");
    test::TestApp app(dir.path());
    LogCapture capture;

    const auto first = state_store_get(app.handle(), "price_alerts");
    const auto second = state_store_get(app.handle(), "price_alerts");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first, second);
    EXPECT_EQ(capture.lines().size(), 1u);  // the second read is answered by state.json
    // Opens the store through the app's registry and finds the value there, so other users of
    // state.json see the migrated key as well.
    auto state = app.handle().stores().open("state.json");
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)->get("price_alerts"), first);
}

TEST(StateStoreGet, NoDataFolderReadsAbsentWithoutMessage) {
    // The empty path stands for an app without a data folder. The read then answers "not found"
    // and stays silent, so callers need no special case.
    test::TestApp app{fs::path()};
    LogCapture capture;
    EXPECT_EQ(state_store_get(app.handle(), "paper_state"), std::nullopt);
    EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
}  // namespace halvorix
