/*
 * Tests the key-value store from the inside out: which file names are accepted, the registry that
 * shares one object per name, loading and saving of a single file, and the page's commands sent
 * through the headless shell. Changes live in memory until a save writes them to disk, and several
 * tests depend on that gap. Page and backend reach the same object through the registry, so a
 * change made by one is seen by the other at once.
 */
#include "shell/headless/headless_shell.hpp"
#include "shell/store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <stdlib.h>

namespace halvorix::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X in the string's own buffer, so the template has to be a
        // writable std::string and not a literal. The result is copied into path_ before the
        // buffer goes away.
        std::string tmpl = (fs::temp_directory_path() / "halvorix-store-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        // This overload reports a failure through ec. An exception leaving the destructor would
        // end the test program.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Reads the raw bytes. A file that cannot be opened gives an empty string, not an error.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Sorted because directory_iterator gives no fixed order. Hidden and temporary files are listed
// too, which lets callers prove that a save left nothing behind.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(StoreNames, PlainFileNames) {
    // The NUL row passes its length, 3; without it the string would end at the NUL and become the
    // accepted name "a". Only the exact names "." and ".." are refused, so "..." passes.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"settings.json", true}, {"a", true},        {".hidden", true},   {"...", true},
        {"con espacio", true},   {"", false},        {".", false},        {"..", false},
        {"a/b", false},          {"/abs", false},    {"../x", false},     {"dir/", false},
        {"a\\b", false},         {std::string("a\0b", 3), false},
    };
    for (const auto& [name, plain] : cases) EXPECT_EQ(is_plain_file_name(name), plain) << name;
}

TEST(StoreRegistryTest, OneSharedObjectPerFile) {
    TempDir dir;
    StoreRegistry reg([&]() -> Result<fs::path> { return dir.path(); });
    // find only looks up: it gives null until open has created the object, and afterwards that
    // same object.
    EXPECT_EQ(reg.find("a.json"), nullptr);
    auto a1 = reg.open("a.json");
    auto a2 = reg.open("a.json");
    auto b = reg.open("b.json");
    ASSERT_TRUE(a1 && a2 && b);
    EXPECT_EQ(a1->get(), a2->get());
    EXPECT_NE(a1->get(), b->get());
    EXPECT_EQ(reg.find("a.json").get(), a1->get());
    EXPECT_FALSE(reg.open("../a.json"));

    // The registry asks the callback for the folder, and its error must come out of open
    // unchanged.
    StoreRegistry broken([]() -> Result<fs::path> { return err("sin carpeta"); });
    auto r = broken.open("a.json");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "sin carpeta");
}

TEST(StoreFileTest, UnusableFilesOpenEmptyAndTheNextSaveReplacesThem) {
    TempDir dir;
    const std::vector<std::optional<std::string>> contents = {
        std::nullopt, "", "{not json", "[1,2,3]", "42", "\"text\"", "null", "{\"a\":1} trailing",
    };
    for (const auto& content : contents) {
        SCOPED_TRACE(content.value_or("<absent>"));
        const fs::path p = dir.path() / "s.json";
        fs::remove(p);
        // The stream is a temporary that closes at the end of the statement, so the bytes are on
        // disk before the StoreFile below reads them.
        if (content) std::ofstream(p, std::ios::binary) << *content;
        StoreFile s(p);
        EXPECT_EQ(s.length(), 0u);
        s.set("k", 1);
        ASSERT_TRUE(s.save());
        // Compares the whole file: had anything from the unusable content survived, there would be
        // more than the one key.
        EXPECT_EQ(json::parse(read_all(p)), json({{"k", 1}}));
    }
}

TEST(StoreFileTest, SaveIsAtomicAndLeavesNoTemporaryFiles) {
    TempDir dir;
    // The folder "nested" does not exist yet, so the first save has to create it.
    const fs::path p = dir.path() / "nested" / "s.json";
    StoreFile s(p);
    // Writers and savers at once: every file seen on disk parses and the
    // last save holds everything.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                s.set("k" + std::to_string(t) + "_" + std::to_string(i), json{{"t", t}, {"i", i}});
                ASSERT_TRUE(s.save());
                // Another thread may have replaced the file since this one saved, so only its form
                // is checked. A half-written file would make parse throw.
                ASSERT_TRUE(json::parse(read_all(p)).is_object());
            }
        });
    for (auto& t : threads) t.join();
    ASSERT_TRUE(s.save());
    EXPECT_EQ(names_in(p.parent_path()), std::vector<std::string>{"s.json"});
    const json on_disk = json::parse(read_all(p));
    // 4 threads with 10 keys each, all named differently, make 40. A smaller number would mean
    // that a concurrent set was lost.
    EXPECT_EQ(on_disk.size(), 40u);
    EXPECT_EQ(on_disk, s.entries());

    StoreFile again(p);
    EXPECT_EQ(again.entries(), on_disk);
}

// [[key, value], ...] as "entries" answers it.
json pairs(std::vector<std::pair<std::string, json>> kv) {
    json out = json::array();
    for (auto& [k, v] : kv) out.push_back(json::array({k, v}));
    return out;
}

// The page's store commands through the headless shell's bridge.
class StorePluginTest : public ::testing::Test {
protected:
    // Sends a command as the page would, with its arguments as JSON text. No answer within 5
    // seconds is returned as a failed result, so a stuck command fails the test instead of hanging
    // it.
    InvokeResult call(const std::string& command, json args) {
        auto f = shell_.invoke("plugin:store|" + command, args.dump());
        if (f.wait_for(5s) != std::future_status::ready) return {false, "sin respuesta"};
        return f.get();
    }
    // Declared before shell_, which takes its path. Members are destroyed in reverse order, so the
    // folder is removed only after the shell is gone.
    TempDir dir_;
    HeadlessShell shell_{dir_.path()};
};

TEST_F(StorePluginTest, CommandsSeeOneStoreSharedWithTheBackend) {
    auto backend = shell_.app().stores().open("settings.json");
    ASSERT_TRUE(backend);
    (*backend)->set("theme", "dark");

    struct Step {
        std::string command;
        json args;
        bool ok;
        json answer;  // for a rejection: null, only `ok` is checked
    };
    const json p = "settings.json";
    // The steps build on each other, so their order matters. "theme" is "dark" from the backend,
    // and the load adds only the missing default "lang"; with "n" that makes length 3. Save writes
    // dark to disk, reset goes back to the defaults with light, and reload brings dark back from
    // the file.
    const std::vector<Step> steps = {
        {"get_store", {{"path", "other.json"}}, true, nullptr},
        {"load", {{"path", p}, {"options", {{"defaults", {{"theme", "light"}, {"lang", "es"}}}}}}, true, p},
        {"get", {{"path", p}, {"key", "theme"}}, true, "dark"},  // the backend's value wins over the default
        {"get", {{"path", p}, {"key", "lang"}}, true, "es"},
        {"get", {{"path", p}, {"key", "missing"}}, true, nullptr},
        {"set", {{"path", p}, {"key", "n"}, {"value", {{"deep", {1, 2}}}}}, true, nullptr},
        {"has", {{"path", p}, {"key", "n"}}, true, true},
        {"length", {{"path", p}}, true, 3},
        {"keys", {{"path", p}}, true, {"lang", "n", "theme"}},
        {"values", {{"path", p}}, true, {"es", {{"deep", {1, 2}}}, "dark"}},
        {"entries", {{"path", p}}, true, pairs({{"lang", "es"}, {"n", {{"deep", {1, 2}}}}, {"theme", "dark"}})},
        {"delete", {{"path", p}, {"key", "n"}}, true, true},
        {"delete", {{"path", p}, {"key", "n"}}, true, false},
        {"save", {{"path", p}}, true, nullptr},
        {"reset", {{"path", p}}, true, nullptr},
        {"entries", {{"path", p}}, true, pairs({{"lang", "es"}, {"theme", "light"}})},
        {"reload", {{"path", p}}, true, nullptr},  // back to what was saved
        {"entries", {{"path", p}}, true, pairs({{"lang", "es"}, {"theme", "dark"}})},
        {"clear", {{"path", p}}, true, nullptr},
        {"length", {{"path", p}}, true, 0},
        {"get_store", {{"path", p}}, true, p},
        // Refused arguments.
        {"get", {{"path", "../settings.json"}, {"key", "theme"}}, false, nullptr},
        {"get", {{"path", "a/b.json"}, {"key", "theme"}}, false, nullptr},
        {"get", {{"key", "theme"}}, false, nullptr},
        {"get", {{"path", p}}, false, nullptr},
        {"get", {{"path", p}, {"key", 7}}, false, nullptr},
        {"set", {{"path", p}, {"key", "x"}}, false, nullptr},
        {"load", {{"path", p}, {"options", {{"defaults", 3}}}}, false, nullptr},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.command + " " + s.args.dump());
        const auto r = call(s.command, s.args);
        // An ASSERT because the later steps depend on the state this one leaves.
        ASSERT_EQ(r.ok, s.ok) << r.text;
        if (s.ok) {
            EXPECT_EQ(json::parse(r.text), s.answer);
        } else {
            EXPECT_FALSE(r.text.empty());
        }
    }
    // What the page cleared, the backend sees cleared: one object.
    EXPECT_EQ((*backend)->length(), 0u);
    // The file still holds what the save step wrote: "n" had been deleted by then, and the later
    // clear was never saved.
    EXPECT_EQ(json::parse(read_all(dir_.path() / "settings.json")), json({{"lang", "es"}, {"theme", "dark"}}));

    // Allowed first, so that the answer compared below is about the unknown command and not about
    // a missing permission.
    shell_.bridge().allow("store:frobnicate");
    const auto unknown = call("frobnicate", {{"path", p}});
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.text, "Command plugin:store|frobnicate not found");
}

TEST_F(StorePluginTest, SaveFailureReachesThePage) {
    // A folder in the store's place cannot be replaced by a file.
    fs::create_directories(dir_.path() / "busy.json" / "inside");
    const json p = "busy.json";
    // Succeeds although the file cannot be written, because set changes only the memory. The error
    // appears at the save.
    ASSERT_TRUE(call("set", {{"path", p}, {"key", "a"}, {"value", 1}}).ok);
    const auto r = call("save", {{"path", p}});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.text.find("busy.json"), std::string::npos) << r.text;
    // The failed save must also clean up after itself: no temporary file may stay beside the
    // directory.
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"busy.json"});
}

}  // namespace
}  // namespace halvorix::shell
