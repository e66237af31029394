#include "log_bus/log_bus.hpp"
#include "main/setup_app.hpp"
#include "shell/plugins/plugins.hpp"

#include "shell/clock.hpp"
#include "unit/test_app.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <regex>
#include <string>
#include <vector>

namespace halvorix {
namespace {

TEST(LogBus, SourceFromTarget) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"halvorix::quon::ws_public", "ws"},
        {"halvorix::quon::ws_private", "ws"},
        {"halvorix::scheduler", "scheduler"},
        {"halvorix::scheduler::ws_public", "ws"},  // the first matching rule decides
        {"halvorix::quon::rest", "rest"},
        {"halvorix::quon::rest::orders", "rest"},
        {"other::interest", "rest"},  // ends with the four letters
        {"rest", "rest"},
        {"est", "system"},
        {"", "system"},
        {"halvorix::restore", "system"},
        {"halvorix::log_throttle", "system"},
        {"halvorix", "system"},
        {"halvorix::alerts", "system"},
        {"halvorix::commands", "system"},
        {"halvorix::paper", "system"},
        {"halvorix::quon::depth_book", "system"},
        {"halvorix::rate_limit", "system"},
        {"halvorix::state_store", "system"},
        {"halvorix::window_guard", "system"},
        {"halvorix::log_bus", "system"},
        {"halvorix::REST", "system"},
    };
    for (const auto& [target, source] : cases) EXPECT_EQ(log_source_for_target(target), source) << target;
}

TEST(LogBus, Redaction) {
    const std::string w32(32, 'a');
    const std::string w31 = std::string(30, 'b') + "9";
    const std::string hex64 = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";
    const std::string w40(40, 'Z');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"key " + w32, "key [REDACTED]"},
        {"key " + w31, "key " + w31},
        {"firma " + hex64 + " enviada", "firma [REDACTED] enviada"},
        {w40 + "\n", "[REDACTED]\n"},
        {"a  b", "a  b"},
        {"", ""},
        {" ", " "},
        {w40.substr(0, 20) + "-" + w40.substr(0, 19), w40.substr(0, 20) + "-" + w40.substr(0, 19)},
        {w40 + ".", w40 + "."},
        {"signature=" + hex64, "signature=" + hex64},
        {w40 + ",", w40 + ","},
        {"é" + w40, "é" + w40},  // a non-ASCII letter keeps the word
        // Unicode white space delimits words and stays in place.
        {w40 + "\u00a0" + w40 + "\u3000x", "[REDACTED]\u00a0[REDACTED]\u3000x"},
        {"\t" + w40 + "\u2028", "\t[REDACTED]\u2028"},
        {w40 + "\u0085" + w40 + "\u205f", "[REDACTED]\u0085[REDACTED]\u205f"},
        // Other non-ASCII characters are not white space.
        {w40 + "\u200b" + w40, w40 + "\u200b" + w40},
        {"[2026-01-02][03:04:05][halvorix::quon::rest][INFO] " + w32,
         "[2026-01-02][03:04:05][halvorix::quon::rest][INFO] [REDACTED]"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(redact_secrets(in), out) << in;
}

TEST(LogBus, EntryJsonKeepsItsMemberOrder) {
    const LogEntry e{"warn", "rest", "a \"b\"\n", -5};
    EXPECT_EQ(to_json(e).dump(), R"({"level":"warn","source":"rest","message":"a \"b\"\n","timestamp":-5})");
}

class LogBusEmit : public ::testing::Test {
protected:
    void SetUp() override {
        clock_ = std::make_shared<shell::ManualClock>(1'767'322'800'123);  // 2026-01-02T03:00:00.123Z
        shell::set_clock(clock_);
        reset_log_bus_app_handle_for_tests();
        log_bus_page_listens();  // most tests look at a page that already listens
        log::add_output(LogBus{});
    }
    void TearDown() override {
        log::clear_outputs();
        reset_log_bus_app_handle_for_tests();
        shell::set_clock(nullptr);
    }
    std::shared_ptr<shell::ManualClock> clock_;
};

TEST_F(LogBusEmit, NothingBeforeTheHandleIsSet) {
    test::TestApp app{std::filesystem::path()};
    log::info("halvorix", "antes del arranque");
    set_log_bus_app_handle(app.handle());
    EXPECT_TRUE(app.backend.emitted().empty());
}

TEST_F(LogBusEmit, ForwardsEveryRecordAsLogEntry) {
    test::TestApp app{std::filesystem::path()};
    set_log_bus_app_handle(app.handle());
    const std::string secret(40, 'k');
    log::warn("halvorix::quon::rest", "clave {} rechazada", secret);
    log::error("halvorix::scheduler", "orden {}", 7);
    log::debug("halvorix", "below the facade's level");

    const auto events = app.backend.emitted();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "log:entry");
    EXPECT_EQ(events[0].payload,
              R"({"level":"warn","source":"rest","message":"[2026-01-02][03:00:00][halvorix::quon::rest][WARN] clave [REDACTED] rechazada","timestamp":1767322800123})");
    const auto second = nlohmann::json::parse(events[1].payload);
    EXPECT_EQ(second["level"], "error");
    EXPECT_EQ(second["source"], "scheduler");
    EXPECT_EQ(second["message"], "[2026-01-02][03:00:00][halvorix::scheduler][ERROR] orden 7");
}

// White space that the facade escapes still delimits a secret: the bus
// redacts the text as logged and only then writes the separator out as an
// escape, so the line stays one line and the secret is gone.
TEST_F(LogBusEmit, ASecretNextToEscapedWhiteSpaceIsRedacted) {
    test::TestApp app{std::filesystem::path()};
    set_log_bus_app_handle(app.handle());
    const std::string secret = "0123456789abcdefghijABCDEFGHIJ0123456789";  // 40 letters and digits
    const std::string prefix = "[2026-01-02][03:00:00][halvorix::quon::rest][WARN] ";
    struct Case {
        std::string raw;
        std::string escaped;
    };
    const std::vector<Case> separators = {
        {"\n", "\\n"},         {"\t", "\\t"},         {"\r", "\\r"},         {"\x0b", "\\x0b"},
        {"\u0085", "\\u0085"}, {"\u2028", "\\u2028"}, {"\u2029", "\\u2029"},
    };
    for (const auto& [raw, escaped] : separators) {
        SCOPED_TRACE(escaped);
        const std::size_t before = app.backend.emitted().size();
        log::warn("halvorix::quon::rest", "clave {}{}siguiente", secret, raw);  // secret before the separator
        log::warn("halvorix::quon::rest", "previa{}{}", raw, secret);           // and after it
        const auto events = app.backend.emitted();
        ASSERT_EQ(events.size(), before + 2);
        EXPECT_EQ(nlohmann::json::parse(events[before].payload)["message"],
                  prefix + "clave [REDACTED]" + escaped + "siguiente");
        EXPECT_EQ(nlohmann::json::parse(events[before + 1].payload)["message"],
                  prefix + "previa" + escaped + "[REDACTED]");
    }
}

TEST_F(LogBusEmit, KeepsTheFirstHandle) {
    test::TestApp first{std::filesystem::path()};
    test::TestApp second{std::filesystem::path()};
    set_log_bus_app_handle(first.handle());
    set_log_bus_app_handle(second.handle());
    log::info("halvorix", "hola");
    EXPECT_EQ(first.backend.emitted().size(), 1u);
    EXPECT_TRUE(second.backend.emitted().empty());
}

TEST_F(LogBusEmit, FailedEmissionGoesToStandardErrorOnly) {
    test::TestApp app{std::filesystem::path()};
    app.backend.emit_error = "sin vistas";
    set_log_bus_app_handle(app.handle());
    test::LogCapture capture;  // a second output, to see that nothing more is logged

    ::testing::internal::CaptureStderr();
    log::info("halvorix", "hola");
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(err, "no se pudo emitir log:entry: sin vistas\n");
    EXPECT_EQ(capture.lines().size(), 1u);
}

// A shell whose emission logs (as a real one may): the bus must not feed its
// own records back into itself.
class LoggingBackend : public test::FakeBackend {
public:
    Status emit_raw(std::string_view event, std::string payload_json) override {
        log::warn("halvorix::shell", "emitiendo {}", event);
        return test::FakeBackend::emit_raw(event, std::move(payload_json));
    }
};

TEST_F(LogBusEmit, EmissionThatLogsDoesNotLoop) {
    auto ctx = std::make_shared<shell::AppContext>();
    LoggingBackend backend;
    ctx->backend = &backend;
    set_log_bus_app_handle(shell::AppHandle(ctx));
    log::info("halvorix", "hola");
    const auto events = backend.emitted();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].payload.find("hola"), std::string::npos);
}

// The setup hook logs before the page has loaded; those lines are held (the
// newest kMaxHeldLogEntries) and reach the page, in order, once its bridge
// says it listens, followed by every later line as it comes.
TEST_F(LogBusEmit, LinesBeforeThePageListensAreHeldThenDeliveredInOrder) {
    reset_log_bus_app_handle_for_tests();  // a page that has not listened yet
    test::TestApp app{std::filesystem::path()};
    log::info("halvorix", "antes del arranque");  // no handle yet: dropped
    set_log_bus_app_handle(app.handle());
    const std::size_t logged = kMaxHeldLogEntries + 5;
    for (std::size_t i = 0; i < logged; ++i) log::info("halvorix", "línea {}", i);
    EXPECT_TRUE(app.backend.emitted().empty());

    // The page's word, as its bridge sends it.
    auto plugin = shell::make_event_plugin();
    std::string answer;
    const auto listen = [&](const char* event) {
        return plugin->invoke(app.handle(), "listen", nlohmann::json{{"event", event}},
                              shell::InvokeReply([&](std::string j) { answer = std::move(j); }, {}));
    };
    ASSERT_TRUE(listen("ws:status"));  // another event: still held
    EXPECT_TRUE(app.backend.emitted().empty());
    ASSERT_TRUE(listen("log:entry"));
    EXPECT_EQ(answer, "null");
    log::warn("halvorix", "después");

    const auto events = app.backend.emitted();
    ASSERT_EQ(events.size(), kMaxHeldLogEntries + 1);
    for (std::size_t i = 0; i < kMaxHeldLogEntries; ++i) {
        const auto message = nlohmann::json::parse(events[i].payload)["message"].get<std::string>();
        EXPECT_TRUE(message.ends_with("[INFO] línea " + std::to_string(logged - kMaxHeldLogEntries + i))) << message;
    }
    EXPECT_NE(events.back().payload.find("después"), std::string::npos);

    // A second word (a reloaded page) delivers nothing twice.
    log_bus_page_listens();
    EXPECT_EQ(app.backend.emitted().size(), kMaxHeldLogEntries + 1);
}

// What the start-up repair says (a damaged file restored, another set aside)
// comes before any other line of the hook and must still reach the page.
TEST_F(LogBusEmit, StartUpRepairLinesReachThePage) {
    reset_log_bus_app_handle_for_tests();  // a page that has not listened yet
    test::TempDir dir;
    test::write_file(dir.path() / "settings.json", "{\"a\":");
    test::write_file(dir.path() / "settings.json.bak", "{\"a\":1}");
    test::write_file(dir.path() / "state.json", "[");
    test::TestApp app{dir.path()};
    repair_state_files(app.handle());
    log_bus_page_listens();

    std::vector<std::string> messages;
    for (const auto& e : app.backend.emitted()) messages.push_back(nlohmann::json::parse(e.payload)["message"]);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(messages[0].ends_with("settings.json estaba corrupto: restaurado desde la copia de seguridad"))
        << messages[0];
    EXPECT_NE(messages[1].find("state.json estaba corrupto y no había copia válida"), std::string::npos)
        << messages[1];
}

// Lines logged from other threads while the held ones are being delivered
// come after them, none lost and none twice.
TEST_F(LogBusEmit, LinesLoggedDuringDeliveryKeepTheirOrder) {
    reset_log_bus_app_handle_for_tests();
    test::TestApp app{std::filesystem::path()};
    set_log_bus_app_handle(app.handle());
    for (int i = 0; i < 200; ++i) log::info("halvorix", "a{}", i);
    std::thread writer([] {
        for (int i = 0; i < 200; ++i) log::info("halvorix", "b{}", i);
    });
    log_bus_page_listens();
    writer.join();
    const auto events = app.backend.emitted();
    ASSERT_EQ(events.size(), 400u);
    int next_a = 0, next_b = 0;
    for (const auto& e : events) {
        const auto message = nlohmann::json::parse(e.payload)["message"].get<std::string>();
        const auto tail = message.substr(message.rfind(' ') + 1);
        if (tail[0] == 'a') {
            EXPECT_EQ(next_b, 0) << "a held line came after a later one";
            EXPECT_EQ(tail, "a" + std::to_string(next_a++));
        } else {
            EXPECT_EQ(tail, "b" + std::to_string(next_b++));
        }
    }
    EXPECT_EQ(next_a, 200);
    EXPECT_EQ(next_b, 200);
}

TEST_F(LogBusEmit, InvalidUtf8IsReplacedNotDropped) {
    test::TestApp app{std::filesystem::path()};
    set_log_bus_app_handle(app.handle());
    log::warn("halvorix", "archivo {}", std::string("a\xff" "b"));
    const auto events = app.backend.emitted();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(nlohmann::json::parse(events[0].payload)["message"].get<std::string>().find("a\uFFFDb"),
              std::string::npos);
}

}  // namespace
}  // namespace halvorix
