// Paper controls, resets, log files, chart captures and the version.

#include "integration/commands_fixture.hpp"

#include "alerts/alerts.hpp"
#include "commands/commands.hpp"
#include "scheduler/scheduler.hpp"
#include "scheduler/triggers.hpp"
#include "shell/clock.hpp"
#include "quon/ws_private/private_ws.hpp"
#include "shell/plugins/notify.hpp"
#include "shell/save_grants.hpp"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace halvorix::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Save grants are kept outside the fixture object, so a path granted by one test would still be
// accepted in the next unless TearDown drops it.
class SystemCommands : public CommandsFixture {
protected:
    void TearDown() override {
        shell::clear_save_grants_for_testing();
        CommandsFixture::TearDown();
    }
    // Returns the live store that the commands also work on, not a private copy: tests read the
    // effect of a command through it without calling reload first.
    std::shared_ptr<shell::StoreFile> store(const std::string& name) {
        return shell_.app().stores().open(name).value();
    }
};

TEST_F(SystemCommands, PaperBalanceAndMode) {
    struct Case {
        std::string amount;
        std::string answer;
    };
    // The accepted range is 10 to 1000000 and amounts outside it are moved to the nearest end: 5
    // becomes 10.0, 2000000 becomes 1000000.0. The order of the cases matters, because the last
    // one leaves the 250.5 USDT that the rest of the test counts on.
    for (const Case& c : std::vector<Case>{{"5", "10.0"}, {"2000000", "1000000.0"}, {"250.5", "250.5"}}) {
        EXPECT_EQ(ok_text(call("set_paper_initial_balance", R"({"amount":)" + c.amount + "}")), "ok " + c.answer);
        // A fresh account also gets the amount as its USDT.
        EXPECT_EQ(nlohmann::json(paper::paper_snapshot().balances.at("USDT").free).dump(), c.answer);
    }
    // Traded: only initialBalance changes.
    paper::with_paper_account([](paper::PaperSnapshot& a) { a.touched = true; });
    EXPECT_EQ(ok_text(call("set_paper_initial_balance", R"({"amount":777})")), "ok 777.0");
    EXPECT_EQ(paper::paper_snapshot().initialBalance, 777);
    // The free USDT is still 250.5, not 777: once the account is marked as touched, a new initial
    // balance must not rewrite what it holds.
    EXPECT_EQ(paper::paper_snapshot().balances.at("USDT").free, 250.5);

    LogCapture logs;
    // The count is taken before the call so that an event sent while the command is still running
    // is counted as new and not missed.
    auto before = shell_.event_count();
    EXPECT_EQ(ok_text(call("set_paper_mode", R"({"enabled":true,"initialBalance":500})")), "ok null");
    EXPECT_EQ(paper::paper_snapshot().initialBalance, 777);  // the account already held balances
    EXPECT_TRUE(shell_.wait_for_event("ws:account", 2s, before));
    // The message quotes the free USDT, 250.5. Neither the initial balance of 777 nor the 500
    // passed in the call may show up there.
    bool logged = false;
    for (const auto& m : logs.messages()) logged |= m == "paper trading: modo activado con 250.5 USDT disponibles";
    EXPECT_TRUE(logged);
    // Counted again, otherwise the event from switching the mode on would satisfy the next wait.
    // Switching it off must send no account event within 200 ms.
    before = shell_.event_count();
    EXPECT_EQ(ok_text(call("set_paper_mode", R"({"enabled":false,"initialBalance":500})")), "ok null");
    EXPECT_FALSE(shell_.wait_for_event("ws:account", 200ms, before));

    auto state = call("get_paper_state");
    ASSERT_TRUE(state.ok);
    // Only the beginning of the text is compared, which also fixes the order of the first keys.
    // The initial balance is still 777.0 after both mode changes carried 500.
    EXPECT_EQ(state.text.rfind(R"({"enabled":false,"initialBalance":777.0,"balances":{)", 0), 0u) << state.text;
    EXPECT_EQ(ok_text(call("add_paper_balance", R"({"amount":0})")),
              "rejected el importe a añadir debe ser mayor que 0");
    // The amount is added to the free balance, 250.5 + 49.5 = 300.0, and not to the initial
    // balance of 777.
    EXPECT_EQ(ok_text(call("add_paper_balance", R"({"amount":49.5})")), "ok 300.0");
    // The leading space and the lower case are deliberate: the name is trimmed and put in upper
    // case before it is compared with USDT.
    EXPECT_EQ(ok_text(call("forget_paper_asset", R"({"asset":" usdt"})")),
              "rejected no se puede descartar el saldo de USDT");
}

TEST_F(SystemCommands, ResetAllEmptiesStoresAndMemory) {
    store_keys();
    auto settings = store("settings.json");
    auto state = store("state.json");
    // Only ui_state and chart_notes from this list may survive the reset. Three of the keys are
    // also seeded in state.json below, so both files have to be cleaned.
    for (const char* k : {"preferences", "favorites_state", "orders_state", "symbols_cache", "ui_state", "chart_notes",
                          "scheduled_orders", "price_alerts", "paper_state"})
        settings->set(k, nlohmann::json::object());
    for (const char* k : {"scheduled_orders", "price_alerts", "paper_state", "price_alerts_unreadable"})
        state->set(k, nlohmann::json::array());
    // Both stores are written out first, so that the later read of settings.json shows keys being
    // removed from disk and not merely never saved.
    ASSERT_TRUE(settings->save());
    ASSERT_TRUE(state->save());
    paper::set_paper_enabled(true, 10000);
    // The extra BTC makes the account differ from a new one. Without it the comparison with
    // new_paper_state below would prove little.
    paper::with_paper_account([](paper::PaperSnapshot& a) { a.balances["BTC"] = {1, 0}; });

    EXPECT_EQ(ok_text(call("reset_all")), "ok null");
    auto settings_keys = settings->keys();
    // Sorted so that the comparison does not depend on the order in which the store lists its
    // keys.
    std::sort(settings_keys.begin(), settings_keys.end());
    EXPECT_EQ(settings_keys, (std::vector<std::string>{"chart_notes", "ui_state"}));
    EXPECT_TRUE(state->keys().empty());
    // Read back from disk too.
    auto on_disk = nlohmann::json::parse(read_file(dir_.path() / "settings.json"));
    EXPECT_FALSE(on_disk.contains("quon_api_key"));
    EXPECT_FALSE(on_disk.contains("scheduled_orders"));
    // In memory: no key, a fresh simulated account, the private stream stopped.
    EXPECT_EQ(ok_text(call("api_get_key_info")), R"(ok {"maskedKey":null,"savedAt":null})");
    EXPECT_EQ(quon::ws_private::private_ws_status(), "no_credentials");
    EXPECT_EQ(paper::paper_snapshot(), paper::new_paper_state(10000));
    // A later save of "settings.json" (the interface saving its own key)
    // brings nothing back.
    settings->set("ui_state", 1);
    // Save followed by reload replaces the memory contents with those of the file, so a removed
    // key still held by either one would reappear here.
    ASSERT_TRUE(settings->save());
    settings->reload();
    EXPECT_FALSE(settings->has("quon_api_key"));
    EXPECT_FALSE(settings->has("orders_state"));

    // The reset has already removed orders_state, so this first call checks that clearing a
    // missing history succeeds. The second call below has a real key to remove.
    EXPECT_EQ(ok_text(call("clear_orders_history")), "ok null");
    settings->set("orders_state", 1);
    ASSERT_TRUE(settings->save());
    EXPECT_EQ(ok_text(call("clear_orders_history")), "ok null");
    EXPECT_FALSE(settings->has("orders_state"));
    EXPECT_EQ(ok_text(call("clear_symbols_cache")), "ok null");
}

TEST_F(SystemCommands, ResetAllCancelsScheduledOrdersAndRemovesAlerts) {
    scheduler::setup_scheduler(shell_.app());
    alerts::setup_alerts(shell_.app());
    EXPECT_TRUE(call("add_alert", R"({"symbol":"btcusdt","price":"50000","condition":"ABOVE"})").ok);
    EXPECT_EQ(ok_text(call("remove_alert", "{}")),
              "rejected invalid args `id` for command `remove_alert`: command remove_alert missing required key id");
    // One hour ahead in milliseconds, so the order stays pending, with its timer armed, for the
    // whole test.
    const auto at = std::to_string(shell::clock().wall_ms() + 3600000);
    auto pending = call("schedule_order", R"({"order":{"symbol":"BTCUSDT","side":"BUY","orderType":"MARKET",)"
                                          R"("quoteOrderQty":"10","triggerType":"TIME","executeAt":)" + at + "}}");
    ASSERT_TRUE(pending.ok) << pending.text;
    EXPECT_EQ(ok_text(call("schedule_order", R"({"order":{"symbol":"BTCUSDT"}})")),
              "rejected invalid args `order` for command `schedule_order`: missing field `side`");
    // Two orders that are no longer pending: refused and only logged.
    auto* st = scheduler::scheduler_state(shell_.app());
    ASSERT_NE(st, nullptr);
    {
        // The list is shared with the scheduler, so it is changed only under its mutex. The
        // entries are copies of the valid pending order with another id and status, added directly
        // because no command creates an order that is already finished.
        std::lock_guard lk(st->orders->mu);
        auto done = st->orders->list.front();
        done.id = "done-1";
        done.status = "executed";
        st->orders->list.push_back(done);
        done.id = "gone-1";
        done.status = "cancelled";
        st->orders->list.push_back(done);
    }
    LogCapture logs;
    EXPECT_EQ(ok_text(call("reset_all")), "ok null");
    int warnings = 0;
    for (const auto& m : logs.messages()) warnings += m.rfind("reset_all: no se pudo cancelar la orden ", 0) == 0;
    // One warning each for done-1 and gone-1. The pending order is cancelled without one, and a
    // refusal must not stop the reset: the list is empty afterwards.
    EXPECT_EQ(warnings, 2);
    EXPECT_EQ(ok_text(call("list_scheduled")), "ok []");
    EXPECT_EQ(ok_text(call("list_alerts")), "ok []");
    {
        // Removing the order is not enough. Its one-hour timer has to leave the map too, or it
        // would later fire for an order that no longer exists.
        std::lock_guard lk(st->timers->mu);
        EXPECT_TRUE(st->timers->by_id.empty());
    }
    EXPECT_TRUE(store("state.json")->keys().empty());
}

// A paper order waiting out a rate-limit pause when reset_all runs: once the
// pause ends it must neither reach the exchange (not even with keys stored
// again, paper mode now off) nor write the list back.
TEST_F(SystemCommands, ResetAllRetiresAnOrderWaitingForItsSlot) {
    // Time in the application moves only when the test advances this clock, so the 5 s pause
    // cannot end by itself before reset_all runs. It is installed before the scheduler is set up.
    auto clock = std::make_shared<shell::ManualClock>();
    shell::set_clock(clock);
    store_keys();
    scheduler::setup_scheduler(shell_.app());
    paper::set_paper_enabled(true, 10000);
    paper::set_paper_mid_price("BTCUSDT", 100);
    (void)rate_limit::note_rate_limited(5);  // a 5 s pause
    auto scheduled = call("schedule_order", R"({"order":{"id":"waits","symbol":"BTCUSDT","side":"BUY",)"
                                            R"("orderType":"MARKET","quoteOrderQty":"10","triggerType":"PRICE",)"
                                            R"("triggerPrice":"50","triggerCondition":"ABOVE"}})");
    ASSERT_TRUE(scheduled.ok) << scheduled.text;
    LogCapture logs;
    // The tick price of 100 is above the trigger of 50, so exactly one order fires. Its execution
    // continues on another thread, which is why the status is polled below.
    ASSERT_EQ(scheduler::process_price_tick(shell_.app(), {"BTCUSDT", 100, 100}).size(), 1u);
    auto* st = scheduler::scheduler_state(shell_.app());
    // Takes the lock on each call because the executing thread changes the list. "none" stands for
    // an empty list, which is the expected result at the end.
    const auto status = [&] {
        std::lock_guard lk(st->orders->mu);
        return st->orders->list.empty() ? std::string("none") : st->orders->list.front().status;
    };
    // The deadline uses the real steady clock, since the manual one stands still here and would
    // never reach it.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (status() != "executing" && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    // The test means nothing unless the order is already executing: a reset that finds it still
    // pending would simply cancel it.
    ASSERT_EQ(status(), "executing");

    EXPECT_EQ(ok_text(call("reset_all")), "ok null");
    store_keys();  // the user enters keys again before the pause is over
    const auto retired = [&] {
        for (const auto& m : logs.messages())
            if (m == "orden programada waits descartada: se borraron los datos mientras esperaba") return true;
        return false;
    };
    // Each round moves the manual clock by 1 s and gives the waiting thread 10 ms of real time to
    // react. The loop ends at the discard message, at an order request, which is the failure case,
    // or after 1000 rounds, so it cannot hang.
    for (int i = 0; i < 1000 && !retired() && requests_to("POST", "/api/v3/order").empty(); ++i) {
        clock->advance(1s);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(retired());
    EXPECT_TRUE(requests_to("POST", "/api/v3/order").empty());
    EXPECT_EQ(status(), "none");
    EXPECT_FALSE(store("state.json")->has("scheduled_orders"));
    EXPECT_TRUE(paper::paper_snapshot().openOrders.empty());
    shell::set_clock(nullptr);
}

// send_notification answers after the notification service (its refusal
// included), and the page's call has its own queue: sixty alerts firing at
// once while the service is busy do not make it fail. Titles reach the
// service as they were given.
TEST_F(SystemCommands, SendNotificationAnswersWhatTheServiceSaid) {
    // State of the fake notification service, shared by the test and the threads that call the
    // sink. The mutex guards the other fields; open is the gate that holds deliveries back.
    struct Service {
        std::mutex mu;
        std::condition_variable cv;
        bool open = false;
        std::optional<std::string> refusal;
        std::vector<std::string> titles;
    };
    auto service = std::make_shared<Service>();
    // Runs even when an ASSERT leaves the test early. The gate is opened before the sink is
    // removed, because a delivery thread may still be blocked waiting for it. The lock is released
    // before both later steps.
    struct Restore {
        std::shared_ptr<Service> s;
        ~Restore() {
            {
                std::lock_guard lk(s->mu);
                s->open = true;
            }
            s->cv.notify_all();
            shell::set_notification_sink_for_testing(nullptr);
        }
    } restore{service};
    shell::set_notification_sink_for_testing([service](const std::string& title, const std::string&) -> Status {
        std::unique_lock lk(service->mu);
        // The wait releases the mutex while the gate is closed, so the test can take it to open
        // the gate. The predicate covers spurious wake-ups and a gate that is already open.
        service->cv.wait(lk, [&] { return service->open; });
        service->titles.push_back(title);
        if (service->refusal) return err(*service->refusal);
        return {};
    });

    std::atomic<int> refused{0};
    // With the service blocked, only kMaxPendingNotifications of the 60 are accepted. The count is
    // read right after the loop, so a refusal has to reach the callback before post_notification
    // returns.
    for (int i = 0; i < 60; ++i)
        shell::post_notification("Alerta de precio", "BTCUSDT", [&refused](std::string) { ++refused; });
    EXPECT_EQ(refused.load(), 60 - static_cast<int>(shell::kMaxPendingNotifications));

    // Uses invoke, which hands back a future, because call would block here: the gate is still
    // closed.
    auto page = shell_.invoke("send_notification", R"({"title":"<b>Orden</b> & co","body":"x"})");
    EXPECT_NE(page.wait_for(200ms), std::future_status::ready) << "answered before the service did";
    {
        std::lock_guard lk(service->mu);
        service->open = true;
    }
    service->cv.notify_all();
    // An ASSERT, since get on a future that never becomes ready would block the test for good.
    ASSERT_EQ(page.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(ok_text(page.get()), "ok null");
    {
        std::lock_guard lk(service->mu);
        EXPECT_EQ(service->titles.back(), "<b>Orden</b> & co");
        service->refusal = "no hay servicio de notificaciones en el escritorio";
    }
    EXPECT_EQ(ok_text(call("send_notification", R"({"title":"t","body":"b"})")),
              "rejected no hay servicio de notificaciones en el escritorio");
    // The refusal set above is still active, so getting a different message shows that an empty
    // title is rejected before the service is asked.
    EXPECT_EQ(ok_text(call("send_notification", R"({"title":"","body":"b"})")),
              "rejected la notificación necesita un título");
}

TEST_F(SystemCommands, ClearLogsEmptiesOnlyRegularLogFiles) {
    const fs::path logs = dir_.path() / "logs";
    // A folder whose name ends in .log: the name matches, but it is not a regular file, so it must
    // end in a warning.
    fs::create_directories(logs / "x.log");
    write_file(logs / "app.log", "a");
    write_file(logs / "old.log", "b");
    // This and the following names probe the matching rule: the extension is case-sensitive,
    // something must come before .log, and a rotation suffix must be one or more digits after a
    // .log name. So .12 counts, while .1a, a bare dot and notes.txt.1 do not.
    write_file(logs / "app.LOG", "c");
    write_file(logs / "notes.txt", "d");
    write_file(logs / ".log", "e");
    write_file(logs / "Halvorix.log.1", "rotated");  // the rotation's earlier file
    write_file(logs / "Halvorix.log.12", "older");
    write_file(logs / "Halvorix.log.1a", "f");
    write_file(logs / "Halvorix.log.", "g");
    write_file(logs / "notes.txt.1", "h");
    write_file(logs / ".log.1", "i");
    write_file(dir_.path() / "outside.txt", "keep");
    fs::create_symlink(dir_.path() / "outside.txt", logs / "link.log");
    ::mkfifo((logs / "pipe.log").c_str(), 0600);
    LogCapture capture;
    // The call must return although nobody reads pipe.log: an ordinary blocking open for writing
    // would wait there for a reader.
    EXPECT_EQ(ok_text(call("clear_logs")), "ok null");
    EXPECT_EQ(fs::file_size(logs / "app.log"), 0u);
    EXPECT_EQ(fs::file_size(logs / "old.log"), 0u);
    EXPECT_EQ(read_file(logs / "app.LOG"), "c");
    EXPECT_EQ(read_file(logs / "notes.txt"), "d");
    EXPECT_EQ(read_file(logs / ".log"), "e");
    EXPECT_EQ(fs::file_size(logs / "Halvorix.log.1"), 0u);
    EXPECT_EQ(fs::file_size(logs / "Halvorix.log.12"), 0u);
    EXPECT_EQ(read_file(logs / "Halvorix.log.1a"), "f");
    EXPECT_EQ(read_file(logs / "Halvorix.log."), "g");
    EXPECT_EQ(read_file(logs / "notes.txt.1"), "h");
    EXPECT_EQ(read_file(logs / ".log.1"), "i");
    EXPECT_EQ(read_file(dir_.path() / "outside.txt"), "keep");  // the link is not followed
    int warnings = 0;
    bool counted = false;
    for (const auto& l : capture.lines()) {
        if (l.message.rfind("no se pudo vaciar ", 0) == 0) ++warnings;
        // The four are app.log, old.log, Halvorix.log.1 and Halvorix.log.12. Files that are
        // skipped with a warning are not counted.
        counted |= l.message == "panel de log: 4 fichero(s) de log vaciado(s)";
    }
    EXPECT_EQ(warnings, 3);  // the folder, the link and the pipe
    EXPECT_TRUE(counted);
}

TEST_F(SystemCommands, ChartCaptureOnlyToAPathTheSaveDialogGave) {
    // The length is given explicitly for the 8 signature bytes. What follows is not a valid image,
    // so the command can only be judging the data by its signature.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDRdata";
    std::string b64;
    {
        static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::size_t i = 0;
        for (; i + 2 < png.size(); i += 3) {
            // The casts matter: 0x89 as a signed char would be negative and its sign bits would
            // spill over the other bytes. Three bytes form 24 bits, cut into four groups of 6:
            // 0x89 0x50 0x4E gives 34, 21, 1, 14, which is "iVBO".
            unsigned n = (unsigned char)png[i] << 16 | (unsigned char)png[i + 1] << 8 | (unsigned char)png[i + 2];
            b64 += a[n >> 18 & 63]; b64 += a[n >> 12 & 63]; b64 += a[n >> 6 & 63]; b64 += a[n & 63];
        }
        // The 16 bytes of png leave one over after five full groups, so this branch runs: the
        // final "a" (0x61) gives 24 and 16, and so "YQ==".
        if (png.size() - i == 1) {
            unsigned n = (unsigned char)png[i] << 16;
            b64 += a[n >> 18 & 63]; b64 += a[n >> 12 & 63]; b64 += "==";
        } else if (png.size() - i == 2) {
            unsigned n = (unsigned char)png[i] << 16 | (unsigned char)png[i + 1] << 8;
            b64 += a[n >> 18 & 63]; b64 += a[n >> 12 & 63]; b64 += a[n >> 6 & 63]; b64 += "=";
        }
    }
    const fs::path target = dir_.path() / "chart.png";
    // Built through the JSON library so that quotes, backslashes and the newline used in a path
    // below are escaped properly.
    auto args = [](const std::string& path, const std::string& data) {
        return nlohmann::json{{"path", path}, {"data", data}}.dump();
    };
    const std::string url = "data:image/png;base64," + b64;
    // Not granted: refused, nothing written.
    EXPECT_EQ(ok_text(call("save_chart_image", args(target.string(), url))),
              "rejected no se pudo guardar la captura: la ruta no se eligió en el diálogo de guardar");
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(ok_text(call("save_chart_image", args("  ", url))), "rejected La ruta de destino no puede estar vacía");

    shell::grant_save_path(target.string());
    // The position counts from 0 within the base64 part, after the data URL prefix: in "AB!D" the
    // "!" is at 2.
    EXPECT_EQ(ok_text(call("save_chart_image", args(target.string(), "data:image/png;base64,AB!D"))),
              "rejected la captura no es una imagen válida: carácter no válido en la posición 2");
    // Valid base64 this time, but it decodes to "hello!", which lacks the PNG signature.
    EXPECT_EQ(ok_text(call("save_chart_image", args(target.string(), "data:image/png;base64,aGVsbG8h"))),
              "rejected la captura no es una imagen válida: no es un PNG");
    EXPECT_FALSE(fs::exists(target));
    // Blanks around the path and the data are trimmed, and the data URL prefix is optional. The
    // call succeeds with the grant given before the two rejected images, so a rejection before
    // writing does not use it up.
    EXPECT_EQ(ok_text(call("save_chart_image", args("  " + target.string() + "\n", "  " + b64 + " "))), "ok null");
    EXPECT_EQ(read_file(target), png);
    // The grant is used up by the write.
    EXPECT_EQ(ok_text(call("save_chart_image", args(target.string(), url))),
              "rejected no se pudo guardar la captura: la ruta no se eligió en el diálogo de guardar");
    // A granted path whose folder is missing.
    shell::grant_save_path((dir_.path() / "missing" / "c.png").string());
    auto missing = call("save_chart_image", args((dir_.path() / "missing" / "c.png").string(), url));
    EXPECT_EQ(missing.text.rfind("no se pudo guardar la captura: ", 0), 0u) << missing.text;
    EXPECT_FALSE(fs::exists(dir_.path() / "missing"));
}

TEST_F(SystemCommands, VersionFromTheEmbeddedManifest) {
    auto r = call("get_app_version");
    ASSERT_TRUE(r.ok);
    auto j = nlohmann::json::parse(r.text);
    EXPECT_EQ(j["version"], "0.1.1-202610180039");
    ASSERT_TRUE(j["buildTime"].is_number_integer());
    // The whole answer is compared, so buildTime has to stay the same from call to call and cannot
    // be the current time.
    EXPECT_EQ(ok_text(call("get_app_version")), ok_text(r));
    // A string under "version" is returned as it is. A version of another type, such as the number
    // 9, or text that does not parse, falls back to the built-in version instead of failing.
    EXPECT_EQ(commands::app_version_text(R"({"version":"9.9.9"})"), "9.9.9");
    EXPECT_EQ(commands::app_version_text(R"({"version":9})"), "0.1.1-202610180039");
    EXPECT_EQ(commands::app_version_text("not json"), "0.1.1-202610180039");
}

}  // namespace
}  // namespace halvorix::test
