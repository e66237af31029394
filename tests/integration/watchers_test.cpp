// The price watchers against the fake exchange, through the real runtime:
// a PRICE order fires on the fake's best bid/ask mid and reaches the exchange
// as one signed order with its scheduled client id, an alert fires once, a
// TIME order fires at its time on the clock seam, both lists survive a
// restart, and a cancel racing the trigger of the same order never lets both
// win.

#include "alerts/alerts.hpp"
#include "fake_exchange/fake_exchange.hpp"
#include "fake_exchange/market_routes.hpp"
#include "paper/paper.hpp"
#include "quon/net/https_client.hpp"
#include "quon/rest/rest_common.hpp"
#include "quon/ws_public/price_bus.hpp"
#include "quon/ws_public/public_ws.hpp"
#include "rate_limit/rate_limit.hpp"
#include "scheduler/scheduler.hpp"
#include "scheduler/triggers.hpp"
#include "shell/clock.hpp"
#include "shell/headless/headless_shell.hpp"
#include "shell/plugins/notify.hpp"
#include "shell/runtime/runtime.hpp"
#include "store/credential_store.hpp"
#include "store/device_key.hpp"
#include "unit/test_app.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <barrier>
#include <chrono>
#include <mutex>
#include <thread>

namespace halvorix {
namespace {

using namespace std::chrono_literals;
using fake::FakeExchange;
using fake::MarketRoutes;
using quon::ws_public::PublicWsAction;
using quon::ws_public::PublicWsCommand;
using quon::ws_public::Subscription;
using quon::ws_public::SubscriptionKind;

// Upper bound for waits on background work. The polls return as soon as their condition holds, so
// only a failing test spends all 15 s.
constexpr auto kWait = 15s;

// Calls done on the calling thread, about every 2 ms, until it holds or the limit has passed. The
// condition is tested before the clock, so it gets at least one try even with a zero limit, and
// one more after the last sleep. Since done may run many times, it must be repeatable.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = kWait) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class WatchersAgainstFake : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static std::once_flag once;
        // The once flag keeps the certificate from being added again when the suite is repeated
        // within one process.
        std::call_once(once, [] { quon::net::add_trusted_ca_for_testing(FakeExchange::pki().ca.cert_pem); });
    }

    // Points the process-wide test settings at this fixture's own fake before any watcher starts.
    // The key backend and the app handle are in place before the API keys are stored, and the
    // orders are signed with those keys.
    void SetUp() override {
        quon::rest::set_rest_base_url_for_testing(fake_.origin());
        quon::ws_public::set_ws_base_url_for_testing(fake_.ws_url());
        rate_limit::reset_for_tests();
        paper::reset_paper_engine_for_testing();
        shell::set_notification_sink_for_testing([](const std::string&, const std::string&) { return Status{}; });
        store::set_device_key_backend(device_keys_);
        store::reset_store_app_handle_for_tests();
        ASSERT_TRUE(store::set_store_app_handle(shell_.app()));
        ASSERT_TRUE(store::store_api_keys("fake-api-key", "fake-api-secret"));
    }
    // Background work ends first: the stream task is cancelled and the runtime stopped before the
    // settings they may use are reset. Tests that never start the stream leave its task invalid,
    // hence the check.
    void TearDown() override {
        EXPECT_EQ(routes_.signature_failures(), 0u) << "every order was signed as the exchange expects";
        if (stream_.task.valid()) stream_.task.cancel();
        shell_.runtime().stop();
        shell::set_notification_sink_for_testing(nullptr);
        store::reset_store_app_handle_for_tests();
        store::set_device_key_backend(nullptr);
        paper::reset_paper_engine_for_testing();
        rate_limit::reset_for_tests();
        quon::ws_public::set_ws_base_url_for_testing("");
        quon::rest::set_rest_base_url_for_testing("");
        shell::set_clock(nullptr);
    }

    const shell::AppHandle& app() const { return shell_.app(); }

    // The setup hook's two steps, and the public stream watching the pair.
    void start_watchers_and_stream() {
        // The bus is shared by the whole process, so the wait below counts from this baseline: one
        // more receiver for the scheduler and one for the alerts. A price pushed before both are
        // there could pass a watcher by.
        const std::size_t before = quon::ws_public::price_bus().receiver_count();
        scheduler::setup_scheduler(app());
        alerts::setup_alerts(app());
        ASSERT_TRUE(eventually([&] { return quon::ws_public::price_bus().receiver_count() >= before + 2; }))
            << "both watchers took their receiver";
        stream_ = quon::ws_public::start_public_ws_instance(app());
        ASSERT_TRUE(stream_.commands.send(
            PublicWsCommand{PublicWsAction::subscribe, Subscription{SubscriptionKind::book_ticker, "BTCUSDT", {}}}));
        // Wait until the fake has seen the subscription, so that the first pushed price has a
        // stream to go to.
        ASSERT_TRUE(eventually([&] { return !fake_.stream().subscriptions().empty(); }));
    }
    // Only bid and ask vary between calls, so their mid alone decides which orders and alerts
    // fire.
    void push_prices(const std::string& bid, const std::string& ask) {
        fake_.stream().push(fake::book_ticker_push("BTCUSDT", bid, "1", ask, "1", "1", 1));
    }
    // Filters the fake's whole request log, so the result is cumulative over the test, not just
    // what is new since the last call.
    std::vector<fake::FakeRequest> placed_orders() const {
        std::vector<fake::FakeRequest> out;
        for (auto& r : fake_.requests())
            if (r.method == "POST" && r.path == "/api/v3/order") out.push_back(r);
        return out;
    }
    // Each match adds 1, so an order sent twice under the same id shows as 2.
    std::size_t orders_with_client_id(const std::string& client_id) const {
        std::size_t n = 0;
        for (auto& r : placed_orders()) n += r.param("newClientOrderId") == client_id;
        return n;
    }
    std::size_t event_count(const std::string& name) const {
        std::size_t n = 0;
        for (auto& e : shell_.events()) n += e.name == name;
        return n;
    }
    // A failed listing gives its error text and a missing order gives "absent". Neither equals a
    // status the tests expect, and both show up in the failure message.
    std::string status_of(const std::string& id) {
        auto listed = scheduler::list_scheduled(app());
        if (!listed) return listed.error();
        for (auto& o : *listed)
            if (o.id == id) return o.status;
        return "absent";
    }
    scheduler::ScheduledOrder market_buy_above(const std::string& id, const std::string& level) {
        scheduler::ScheduledOrder o;
        o.id = id;
        o.symbol = "BTCUSDT";
        o.side = "BUY";
        o.orderType = "MARKET";
        o.quoteOrderQty = "50";
        o.triggerType = "PRICE";
        o.triggerPrice = level;
        o.triggerCondition = "ABOVE";
        return o;
    }

    // Declaration order matters: routes_ needs fake_, and shell_ needs the path of dir_. Members
    // are destroyed in reverse, so dir_ outlives both apps that use its path.
    test::TempDir dir_;
    FakeExchange fake_;
    MarketRoutes routes_{fake_};
    std::shared_ptr<store::MemoryDeviceKeyBackend> device_keys_ = std::make_shared<store::MemoryDeviceKeyBackend>();
    shell::HeadlessShell shell_{dir_.path()};
    quon::ws_public::PublicWsInstance stream_;
    std::optional<test::TestApp> restarted_;  // ends after the runtime stopped
};

TEST_F(WatchersAgainstFake, PriceOrderAndAlertFireOnTheMidAndBothListsSurviveARestart) {
    start_watchers_and_stream();
    // The id is left empty here; the checks below use the one in the returned order.
    auto order = scheduler::schedule_order(app(), market_buy_above("", "100"));
    ASSERT_TRUE(order.ok()) << order.error();
    scheduler::ScheduledOrder later = market_buy_above("later", "");
    // Turns the price order into a TIME order one hour ahead (3,600,000 ms), so it is still
    // pending at the restart and has to be armed again.
    later.triggerType = "TIME";
    later.executeAt = scheduler::now_ms() + 3'600'000;
    ASSERT_TRUE(scheduler::schedule_order(app(), later).ok());
    // Symbol and direction are in lower case on purpose: this alert must still match the BTCUSDT
    // tick. The other two are one whose level is never reached and a marker that fires on a later
    // tick.
    auto alert = alerts::add_alert(app(), "btcusdt", "100", "above");
    auto far = alerts::add_alert(app(), "BTCUSDT", "1000000", "ABOVE");
    auto marker = alerts::add_alert(app(), "BTCUSDT", "100.5", "ABOVE");
    ASSERT_TRUE(alert.ok() && far.ok() && marker.ok());

    // Below the level: nothing fires.
    push_prices("99.8", "100.0");
    // mid = (99.9 + 100.1) x 0.5 = 100: the order and the alert fire.
    push_prices("99.9", "100.1");
    // The first push has mid (99.8 + 100.0) / 2 = 99.9, short of 100. The second lands exactly on
    // 100, so ABOVE has to include the level itself.
    ASSERT_TRUE(shell_.wait_for_event("scheduled:executed", kWait).has_value());
    ASSERT_TRUE(shell_.wait_for_event("alert:triggered", kWait).has_value());

    // Spelled out by hand, so a change of the id format fails here. The prefix has 10 characters
    // and at most 22 of the order's id follow, 32 in all.
    const std::string client_id = "hlx-sched-" + order->id.substr(0, 22);
    const auto placed = placed_orders();
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(placed[0].param("newClientOrderId"), client_id);
    EXPECT_EQ(placed[0].param("type"), "MARKET");
    EXPECT_EQ(placed[0].param("side"), "BUY");
    EXPECT_EQ(placed[0].param("quoteOrderQty"), "50");
    EXPECT_EQ(placed[0].param("timeInForce"), std::nullopt);
    EXPECT_TRUE(placed[0].param("signature").has_value());

    // The same level again, then a tick that fires only the marker: by then
    // the repeated tick has been looked at, and nothing fired twice.
    push_prices("99.9", "100.1");
    push_prices("100.4", "100.8");
    // The mid is now (100.4 + 100.8) / 2 = 100.6, past the marker's 100.5. That makes two alerts
    // in total, the one at 100 and the marker.
    ASSERT_TRUE(eventually([&] { return event_count("alert:triggered") == 2; }));
    EXPECT_EQ(placed_orders().size(), 1u);
    // The event was already waited for above, so 1 ms is enough to read it back.
    auto executed = shell_.wait_for_event("scheduled:executed", 1ms);
    const auto payload = nlohmann::json::parse(executed->payload);
    EXPECT_EQ(payload.at("status"), "executed");
    EXPECT_FALSE(payload.at("orderId").get<std::string>().empty());
    // Gives the earliest recorded alert, the one at 100, although the marker has fired since.
    const auto triggered = nlohmann::json::parse(shell_.wait_for_event("alert:triggered", 1ms)->payload);
    EXPECT_EQ(triggered.at("id"), alert->id);
    EXPECT_EQ(triggered.at("triggeredPrice"), "100");

    auto orders_before = scheduler::list_scheduled(app());
    auto alerts_before = alerts::list_alerts(app());
    ASSERT_TRUE(orders_before.ok() && alerts_before.ok());

    // A restart reads "state.json" afresh.
    test::TestApp& restarted = restarted_.emplace(dir_.path());
    // The second app borrows the shell's runtime for its background work, so it must stay alive
    // until TearDown has stopped that runtime.
    restarted.handle().context()->runtime = &shell_.runtime();
    scheduler::setup_scheduler(restarted.handle());
    alerts::setup_alerts(restarted.handle());
    auto orders_after = scheduler::list_scheduled(restarted.handle());
    auto alerts_after = alerts::list_alerts(restarted.handle());
    ASSERT_TRUE(orders_after.ok() && alerts_after.ok());
    EXPECT_EQ(*orders_after, *orders_before);
    EXPECT_EQ(*alerts_after, *alerts_before);
    EXPECT_TRUE(eventually([&] { return scheduler::has_order_timer(restarted.handle(), "later"); }))
        << "the future TIME order is armed again";
    // The two fired alerts must not be watched again after the restart; only the one at 1,000,000
    // is still indexed.
    EXPECT_EQ(alerts::indexed_ids(restarted.handle(), "BTCUSDT"), std::vector<std::string>{far->id});
    ASSERT_TRUE(eventually([&] {
        for (auto& e : restarted.backend.emitted())
            if (e.name == "scheduled:loaded") return true;
        return false;
    }));
}

TEST_F(WatchersAgainstFake, TimeOrderFiresAtItsTimeOnTheClockSeam) {
    // Signed requests carry the manual clock's time, which the exchange
    // accepts only near its own: start 2 s back, fire at the real time.
    const auto real_now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    auto clock = std::make_shared<shell::ManualClock>(real_now - 2000);
    // Installed before the scheduler is set up, so its timers sleep on the manual clock from the
    // start.
    shell::set_clock(clock);
    scheduler::setup_scheduler(app());

    scheduler::ScheduledOrder o;
    o.symbol = "BTCUSDT";
    o.side = "SELL";
    o.orderType = "LIMIT";
    o.quantity = "0.1";
    o.price = "65000";
    o.triggerType = "TIME";
    o.executeAt = real_now;
    auto scheduled = scheduler::schedule_order(app(), o);
    ASSERT_TRUE(scheduled.ok()) << scheduled.error();
    // The timer must be asleep on the manual clock before time moves; otherwise the step below
    // would not test a waiting timer.
    ASSERT_TRUE(eventually([&] { return clock->sleepers() >= 1; }));
    // Brings the clock to real_now - 1, one millisecond short of executeAt. The 50 ms of real time
    // that follow give an order fired too early the chance to reach the exchange.
    clock->advance(1999ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(placed_orders().empty());
    // The last millisecond reaches executeAt exactly, so the order must fire at its time and not
    // only after it.
    clock->advance(1ms);
    ASSERT_TRUE(shell_.wait_for_event("scheduled:executed", kWait).has_value());
    const auto placed = placed_orders();
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(placed[0].param("newClientOrderId"), "hlx-sched-" + scheduled->id.substr(0, 22));
    EXPECT_EQ(placed[0].param("type"), "LIMIT");
    EXPECT_EQ(placed[0].param("price"), "65000");
    EXPECT_EQ(status_of(scheduled->id), "executed");
    EXPECT_FALSE(scheduler::has_order_timer(app(), scheduled->id));
}

// Hands the tick straight to process_price_tick, without the public stream, so that both calls can
// be released together. Many rounds give the threads a chance to interleave in different ways.
TEST_F(WatchersAgainstFake, CancelRacingTheTriggerNeverLetsBothWin) {
    scheduler::setup_scheduler(app());
    constexpr int kRounds = 40;
    int cancelled_first = 0;
    int executed_first = 0;
    for (int round = 0; round < kRounds; ++round) {
        rate_limit::reset_for_tests();  // the order window is not what is tested here
        const std::string id = "race-" + std::to_string(round);
        // Level 1 against a tick with bid and ask 2: the mid of 2 triggers every round, so only
        // the cancel can stop the order.
        ASSERT_TRUE(scheduler::schedule_order(app(), market_buy_above(id, "1")).ok());

        // Holds each thread until the other has arrived, so neither gets a head start from being
        // created first.
        std::barrier start(2);
        // Written by the canceller thread and read only after its join, so it needs no lock.
        Status cancel;
        std::thread trigger([&] {
            start.arrive_and_wait();
            scheduler::process_price_tick(app(), quon::ws_public::PriceTick{"BTCUSDT", 2, 2});
        });
        std::thread canceller([&] {
            start.arrive_and_wait();
            cancel = scheduler::cancel_scheduled(app(), id);
        });
        trigger.join();
        canceller.join();

        const std::string client_id = scheduler::scheduled_client_order_id(id);
        if (cancel.ok()) {
            ++cancelled_first;
            EXPECT_EQ(status_of(id), "cancelled") << id;
        } else {
            ++executed_first;
            // A cancel may lose in two ways: the order is being executed, or it has already been
            // executed. Any other error fails the test.
            EXPECT_TRUE(cancel.error() == "La orden se está ejecutando; espera al resultado" ||
                        cancel.error() == "La orden ya está en estado executed")
                << id << ": " << cancel.error();
            // When the cancel was refused during execution, the result may still be on its way, so
            // the status is polled.
            ASSERT_TRUE(eventually([&] { return status_of(id) == "executed"; })) << id << " " << status_of(id);
            EXPECT_EQ(orders_with_client_id(client_id), 1u) << id;
        }
    }
    // A cancelled round's execution (if its tick came first) has had time to
    // look at the order by the end of all rounds; none of them sent anything.
    std::this_thread::sleep_for(200ms);
    // Checks all rounds again at the end, which also catches an order sent after its own round was
    // checked. The id tells the rounds apart in the shared request log.
    for (int round = 0; round < kRounds; ++round) {
        const std::string id = "race-" + std::to_string(round);
        const std::size_t sent = orders_with_client_id(scheduler::scheduled_client_order_id(id));
        const std::string status = status_of(id);
        EXPECT_TRUE((status == "cancelled" && sent == 0) || (status == "executed" && sent == 1))
            << id << ": " << status << ", " << sent << " sent";
    }
    EXPECT_EQ(cancelled_first + executed_first, kRounds);
    // The split depends on thread scheduling, so it is printed and not asserted.
    std::cout << "[ race ] cancel won " << cancelled_first << ", execution won " << executed_first << " of "
              << kRounds << " rounds\n";
}

}  // namespace
}  // namespace halvorix
