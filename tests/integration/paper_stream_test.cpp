// Paper trading on live prices: the fake exchange's best bid/ask pushes reach
// the fill task through the public stream and the market-data bus, set the
// reference price, fill a resting LIMIT once the market crosses it, and the
// account survives a restart through "state.json".

#include "fake_exchange/fake_exchange.hpp"
#include "paper/paper.hpp"
#include "paper/paper_fill.hpp"
#include "quon/ws_public/public_ws.hpp"
#include "shell/headless/headless_shell.hpp"
#include "shell/runtime/runtime.hpp"
#include "unit/test_app.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace halvorix;
using namespace std::chrono_literals;
using fake::FakeExchange;
using quon::ws_public::PublicWsAction;
using quon::ws_public::PublicWsCommand;
using quon::ws_public::Subscription;
using quon::ws_public::SubscriptionKind;

constexpr auto kWait = 10s;

class PaperStream : public ::testing::Test {
protected:
    void SetUp() override {
        paper::reset_paper_engine_for_testing();
        quon::ws_public::set_ws_base_url_for_testing(fake.ws_url());
    }
    void TearDown() override {
        if (fill_task.valid()) fill_task.cancel();
        if (stream.task.valid()) stream.task.cancel();
        quon::ws_public::set_ws_base_url_for_testing("");
        paper::reset_paper_engine_for_testing();
    }

    // Polls the engine's reference price until it reads `mid`.
    bool wait_mid(const std::string& symbol, double mid) const {
        const auto until = std::chrono::steady_clock::now() + kWait;
        while (paper::paper_mid_price(symbol) != mid) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    void push_prices(const std::string& bid, const std::string& ask) {
        fake.stream().push(fake::book_ticker_push("BTCUSDT", bid, "1", ask, "1", "1", 1));
    }

    test::TempDir dir;
    FakeExchange fake;
    shell::HeadlessShell shell{dir.path()};
    quon::ws_public::PublicWsInstance stream;
    shell::TaskHandle fill_task;
};

TEST_F(PaperStream, CrossingPushFillsARestingLimitAndTheAccountSurvivesARestart) {
    paper::restore_paper_state(shell.app());
    fill_task = shell.runtime().spawn("paper_fill", paper::paper_fill_task(shell.app()));
    paper::set_paper_enabled(true, 0);

    // The interface watches the pair's best bid/ask (a favourite).
    stream = quon::ws_public::start_public_ws_instance(shell.app());
    ASSERT_TRUE(stream.commands.send(
        PublicWsCommand{PublicWsAction::subscribe, Subscription{SubscriptionKind::book_ticker, "BTCUSDT", {}}}));
    const auto subscribed_by = std::chrono::steady_clock::now() + kWait;
    while (fake.stream().subscriptions().empty()) {
        ASSERT_LT(std::chrono::steady_clock::now(), subscribed_by);
        std::this_thread::sleep_for(2ms);
    }

    // The fill task subscribes to the bus when it first runs; keep pushing
    // until a price gets through.
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (!paper::paper_mid_price("BTCUSDT")) {
        ASSERT_LT(std::chrono::steady_clock::now(), until);
        push_prices("100", "102");
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(wait_mid("BTCUSDT", 101));

    quon::rest::PlaceOrderParams limit;
    limit.symbol = "btcusdt";
    limit.side = "BUY";
    limit.orderType = "LIMIT";
    limit.quantity = "2";
    limit.price = "95";
    auto placed = paper::simulate_order(shell.app(), limit);
    ASSERT_TRUE(placed.ok()) << placed.error();
    EXPECT_EQ(placed->status, "NEW");
    EXPECT_EQ(paper::paper_snapshot().balances.at("USDT"), (paper::PaperBalance{9810, 190}));

    // Still above the limit: nothing happens.
    push_prices("96", "98");
    ASSERT_TRUE(wait_mid("BTCUSDT", 97));
    EXPECT_EQ(paper::paper_snapshot().openOrders.size(), 1u);

    const std::size_t before = shell.event_count();
    push_prices("94", "95");
    auto fill = shell.wait_for_event("ws:fill", kWait, before);
    ASSERT_TRUE(fill.has_value());
    const auto fill_json = nlohmann::json::parse(fill->payload);
    EXPECT_EQ(fill_json["orderId"], placed->orderId);
    EXPECT_EQ(fill_json["price"], "95");
    EXPECT_EQ(fill_json["qty"], "1.998");
    ASSERT_TRUE(shell.wait_for_event("ws:account", kWait, before).has_value());

    const paper::PaperSnapshot live = paper::paper_snapshot();
    EXPECT_TRUE(live.openOrders.empty());
    EXPECT_EQ(live.balances.at("USDT"), (paper::PaperBalance{9810, 0}));
    EXPECT_DOUBLE_EQ(live.balances.at("BTC").free, 1.998);

    // A restart reads "state.json" afresh.
    fill_task.cancel();
    paper::reset_paper_engine_for_testing();
    test::TestApp restarted(dir.path());
    paper::restore_paper_state(restarted.handle());
    EXPECT_EQ(paper::paper_snapshot(), live);
    EXPECT_TRUE(paper::is_paper_mode());
}

}  // namespace
