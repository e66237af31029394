#include "shell/log.hpp"
#include "shell/plugins/logging.hpp"
#include "shell/plugins/notify.hpp"
#include "shell/plugins/opener.hpp"
#include "shell/plugins/plugins.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdlib.h>

namespace halvorix::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "halvorix-plugins-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(Opener, OnlyHttpAndHttpsAddressesWithAHost) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://example.com", true},
        {"http://example.com/", true},
        {"HTTPS://Example.com/a/b?c=d&e=%20f#top", true},
        {"https://example.com:8443/path", true},
        {"http://127.0.0.1:8080", true},
        {"http://[::1]:8080/x", true},
        {"https://sub_domain.example.com/~user/(x)", true},
        {"", false},
        {"example.com", false},
        {"mailto:someone@example.com", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"data:text/html,<b>x</b>", false},
        {"ftp://example.com", false},
        {"httpx://example.com", false},
        {"http:/x", false},
        {"http:x", false},
        {"http://", false},
        {"https:///path", false},
        {"http://:80", false},
        {"http://user:pass@example.com", false},
        {"https://good.example@evil.example", false},
        {"http://example.com:0", false},
        {"http://example.com:65536", false},
        {"http://example.com:", false},
        {"http://example.com:80x", false},
        {"http://exa mple.com", false},
        {"http://example.com/a b", false},
        {"http://example.com/\n", false},
        {"http://example.com/%zz", false},
        {"http://example.com/%4", false},
        {"http://example.com/\"onload", false},
        {"http://example.com/<script>", false},
        {"http://ex\xc3\xa1mple.com", false},
        {"http://.example.com", false},
        {"http://example..com", false},
        {"http://[example.com]", false},
        {"http://[::1", false},
        {" https://example.com", false},
    };
    for (const auto& [url, ok] : cases) {
        const auto st = validate_external_url(url);
        EXPECT_EQ(st.ok(), ok) << url;
        if (!st) {
            EXPECT_NE(st.error().find("no permitida"), std::string::npos) << st.error();
        }
    }
    // open_url refuses before reaching the desktop.
    const auto refused = open_url("javascript:alert(1)");
    EXPECT_FALSE(refused);
}

// Points the session bus somewhere for one test, restoring it afterwards.
class SessionBus {
public:
    explicit SessionBus(const std::string& address) {
        if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) old_ = old;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    ~SessionBus() {
        if (old_)
            ::setenv("DBUS_SESSION_BUS_ADDRESS", old_->c_str(), 1);
        else
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

private:
    std::optional<std::string> old_;
};

TEST(Notification, FailsWithATextWhenThereIsNoBus) {
    TempDir dir;
    SessionBus bus("unix:path=" + (dir.path() / "no-bus").string());
    const auto start = std::chrono::steady_clock::now();
    const auto st = show_notification("Orden ejecutada", "BTC/USDT compra 0.5");
    EXPECT_LT(std::chrono::steady_clock::now() - start, kNotificationWait + 500ms);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().find("no hay bus de sesión"), std::string::npos) << st.error();
    EXPECT_NE(st.error(), "el servicio de notificaciones no respondió a tiempo");

    EXPECT_FALSE(show_notification("", "sin título"));
}

TEST(Notification, ABusThatNeverAnswersCostsTheCallerOnlyTheWait) {
    TempDir dir;
    const fs::path sock = dir.path() / "silent-bus";
    // A socket that takes connections into its backlog and never answers.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 8), 0);

    {
        SessionBus bus("unix:path=" + sock.string());
        const auto start = std::chrono::steady_clock::now();
        const auto st = show_notification("t", "b", 200ms);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), "el servicio de notificaciones no respondió a tiempo");
    }
    // Closing the socket ends the stuck exchange; the next call gets a real
    // answer (an error: there is still no bus) instead of another timeout.
    ::close(fd);
    SessionBus nowhere("unix:path=" + (dir.path() / "no-bus").string());
    const auto st = show_notification("t", "b");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error(), "el servicio de notificaciones no respondió a tiempo");
}

// The service shows a title as plain text: escaping it would show the
// entities. A body is escaped only for a service that reads it as markup.
TEST(Notification, OnlyAMarkupBodyIsEscaped) {
    struct Case {
        bool body_markup;
        std::string title, body, shown_title, shown_body;
    };
    const std::vector<Case> cases = {
        {true, "BTC > 5 & <ETH>", "a <b>&</b>", "BTC > 5 & <ETH>", "a &lt;b&gt;&amp;&lt;/b&gt;"},
        {false, "BTC > 5 & <ETH>", "a <b>&</b>", "BTC > 5 & <ETH>", "a <b>&</b>"},
    };
    for (const auto& c : cases) {
        const auto shown = notification_texts_for_service(c.title, c.body, c.body_markup);
        EXPECT_EQ(shown.title, c.shown_title);
        EXPECT_EQ(shown.body, c.shown_body);
    }
}

TEST(Notification, PluginGrantsPermissionWithoutAsking) {
    auto plugin = make_notification_plugin();
    std::string answer;
    const bool known = plugin->invoke(AppHandle(), "is_permission_granted", nlohmann::json::object(),
                                      InvokeReply([&](std::string j) { answer = std::move(j); }, {}));
    EXPECT_TRUE(known);
    EXPECT_EQ(answer, "true");
    EXPECT_FALSE(plugin->invoke(AppHandle(), "unknown", nlohmann::json::object(), InvokeReply()));
}

class LoggingTest : public ::testing::Test {
protected:
    ~LoggingTest() override { log::clear_outputs(); }

    std::vector<std::string> dispatched() {
        std::lock_guard lk(mu_);
        return lines_;
    }
    std::function<void(const log::Record&)> capture() {
        return [this](const log::Record& r) {
            std::lock_guard lk(mu_);
            lines_.emplace_back(r.line);
        };
    }

    TempDir dir_;
    std::mutex mu_;
    std::vector<std::string> lines_;
};

TEST_F(LoggingTest, FileAndDispatchGetTheSameLine) {
    const fs::path logs = dir_.path() / "a" / "logs";
    fs::create_directories(logs);
    std::ofstream(logs / kLogFileName) << "línea anterior\n";

    install_logging(logs, capture());
    log::info("halvorix::test", "orden {} de {}", 42, "BTC/USDT");
    log::debug("halvorix::test", "below the level: dropped");
    log::error("halvorix::test", "{}", "segunda");

    const auto lines = dispatched();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with("[halvorix::test][INFO] orden 42 de BTC/USDT")) << lines[0];
    EXPECT_EQ(read_all(logs / kLogFileName), "línea anterior\n" + lines[0] + "\n" + lines[1] + "\n");
}

// Text from outside (an exchange message, a field from the page, a location
// the page names) cannot start a line of its own: the one written line holds
// its control characters escaped, in the file, on standard output and for the
// page alike.
TEST_F(LoggingTest, ControlCharactersAreEscapedInEveryOutput) {
    const std::string forged = "[2026-01-01][00:00:00][halvorix::store][INFO] FORGED LINE";
    struct Case {
        std::string text;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"busy\n" + forged, "busy\\n" + forged},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {std::string("nul\0bell\x07" "esc\x1b[2Jdel\x7f", 20), "nul\\x00bell\\x07esc\\x1b[2Jdel\\x7f"},
        {"nel\u0085ls\u2028ps\u2029", "nel\\u0085ls\\u2028ps\\u2029"},
        {"c:\\ruta\\n señal ✓ \xff", "c:\\ruta\\n señal ✓ \xff"},  // kept as it is
    };
    install_logging(dir_.path(), capture());
    testing::internal::CaptureStdout();
    for (const auto& c : cases) log::warn("halvorix::quon::rest", "respuesta: {}", c.text);
    log::write(log::Level::Info, "webview:app.js\n[x]", "from the page");
    const std::string out = testing::internal::GetCapturedStdout();
    log::clear_outputs();

    const auto lines = dispatched();
    ASSERT_EQ(lines.size(), cases.size() + 1);
    std::string expected_file;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_TRUE(lines[i].ends_with("[halvorix::quon::rest][WARN] respuesta: " + cases[i].written)) << lines[i];
        expected_file += lines[i] + "\n";
    }
    EXPECT_TRUE(lines.back().ends_with("[webview:app.js\\n[x]][INFO] from the page")) << lines.back();
    expected_file += lines.back() + "\n";
    EXPECT_EQ(read_all(dir_.path() / kLogFileName), expected_file);
    EXPECT_EQ(out, expected_file);
}

TEST_F(LoggingTest, AFolderThatCannotHoldTheFileStillLeavesTheOtherOutputs) {
    const fs::path not_a_folder = dir_.path() / "file";
    std::ofstream(not_a_folder) << "x";

    testing::internal::CaptureStderr();
    install_logging(not_a_folder, capture());
    log::warn("halvorix::test", "uno");
    log::warn("halvorix::test", "dos");
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(dispatched().size(), 2u);
    EXPECT_NE(err.find("Halvorix.log"), std::string::npos) << err;
    EXPECT_EQ(err.find("Halvorix.log"), err.rfind("Halvorix.log")) << "said more than once: " << err;
}

TEST_F(LoggingTest, ARecordLoggedWhileDispatchingIsWrittenButNotDispatchedAgain) {
    int calls = 0;
    install_logging(dir_.path(), [&](const log::Record&) {
        ++calls;
        log::error("halvorix::test", "la entrega falló");
    });
    log::info("halvorix::test", "evento");
    EXPECT_EQ(calls, 1);
    const std::string file = read_all(dir_.path() / kLogFileName);
    EXPECT_NE(file.find("evento"), std::string::npos);
    EXPECT_NE(file.find("la entrega falló"), std::string::npos);
}

// The log file and the folders made for it are readable by the user alone;
// an existing file is made so too.
TEST_F(LoggingTest, FileAndItsFoldersAreReadableByTheUserAlone) {
    const fs::path logs = dir_.path() / "data" / "logs";
    install_logging(logs, {});
    log::info("halvorix::test", "uno");
    const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    EXPECT_EQ(mode(logs / kLogFileName), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(mode(logs), fs::perms::owner_all);
    EXPECT_EQ(mode(dir_.path() / "data"), fs::perms::owner_all);

    log::clear_outputs();
    const fs::path old_logs = dir_.path() / "old";
    fs::create_directories(old_logs);
    std::ofstream(old_logs / kLogFileName) << "x\n";
    fs::permissions(old_logs / kLogFileName, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                 fs::perms::others_read);
    install_logging(old_logs, {});
    EXPECT_EQ(mode(old_logs / kLogFileName), fs::perms::owner_read | fs::perms::owner_write);
}

// Without a log folder (the folder lookup failed) nothing is written to the
// current folder; standard error says there is no log file.
TEST_F(LoggingTest, NoLogFolderMeansNoLogFile) {
    const bool had_file = fs::exists(kLogFileName);
    testing::internal::CaptureStderr();
    install_logging(fs::path(), capture());
    log::warn("halvorix::test", "sin carpeta");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(dispatched().size(), 1u);
    EXPECT_EQ(fs::exists(kLogFileName), had_file);
    EXPECT_EQ(err, "no se encontró la carpeta de registros: no se escribe el archivo de registro\n");
}

// The file is rotated before a line would take it past its cap: the earlier
// lines move to "Halvorix.log.1" (one earlier file is kept) and no line is
// split or lost across the two newest files.
TEST_F(LoggingTest, TheLogFileRotatesAtItsSizeCap) {
    const fs::path logs = dir_.path() / "logs";
    const std::uintmax_t cap = 4096;
    install_logging(logs, capture(), cap);
    for (int i = 0; i < 200; ++i) log::info("halvorix::test", "línea {:04}", i);

    const auto lines = dispatched();
    ASSERT_EQ(lines.size(), 200u);
    const std::string current = read_all(logs / kLogFileName), previous = read_all(logs / kRotatedLogFileName);
    EXPECT_LE(current.size(), cap);
    EXPECT_LE(previous.size(), cap);
    EXPECT_GT(previous.size(), cap - 2 * (lines[0].size() + 1));  // filled before it rotated
    // The two files hold the newest lines, whole and in order.
    std::string expected;
    for (auto it = lines.rbegin(); it != lines.rend() && expected.size() < previous.size() + current.size(); ++it)
        expected.insert(0, *it + "\n");
    EXPECT_EQ(previous + current, expected);
    EXPECT_FALSE(fs::exists(logs / (std::string(kLogFileName) + ".2")));
}

}  // namespace
}  // namespace halvorix::shell
