// The simulated account: order simulation against the reference price, the
// amount texts, the stored account and its strict reading back.

#include "paper/paper.hpp"
#include "paper/paper_fill.hpp"

#include "common/json_reader.hpp"
#include "shell/clock.hpp"
#include "unit/test_app.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halvorix::paper {
namespace {

using quon::rest::PlaceOrderParams;
using test::LogCapture;
using test::TempDir;
using test::TestApp;

constexpr std::int64_t kNow = 1'700'000'000'123;

class PaperTest : public ::testing::Test {
protected:
    void SetUp() override {
        shell::set_clock(clock);
        reset_paper_engine_for_testing();
    }
    void TearDown() override {
        reset_paper_engine_for_testing();
        shell::set_clock(nullptr);
    }

    std::vector<std::string> event_names() const {
        std::vector<std::string> out;
        for (const auto& e : app.backend.emitted()) out.push_back(e.name);
        return out;
    }
    std::optional<nlohmann::json> last_payload(const std::string& name) const {
        std::optional<nlohmann::json> out;
        for (const auto& e : app.backend.emitted())
            if (e.name == name) out = nlohmann::json::parse(e.payload);
        return out;
    }
    // The account as "state.json" holds it.
    PaperSnapshot stored() const {
        auto file = nlohmann::json::parse(test::read_file(dir.path() / "state.json"));
        auto read = read_paper_state(json::JsonRef(file.at("paper_state")));
        EXPECT_TRUE(read.ok()) << read.error();
        return read.ok() ? *read : PaperSnapshot{};
    }
    static void set_free(const std::string& asset, double free) {
        with_paper_account([&](PaperSnapshot& a) { a.balances[asset].free = free; });
    }
    static std::map<std::string, PaperBalance> balances() { return paper_snapshot().balances; }

    std::shared_ptr<shell::ManualClock> clock = std::make_shared<shell::ManualClock>(kNow);
    TempDir dir;
    TestApp app{dir.path()};
};

PlaceOrderParams order(std::string symbol, std::string side, std::string type, std::optional<std::string> qty,
                       std::optional<std::string> quote_qty, std::optional<std::string> price) {
    PlaceOrderParams p;
    p.symbol = std::move(symbol);
    p.side = std::move(side);
    p.orderType = std::move(type);
    p.quantity = std::move(qty);
    p.quoteOrderQty = std::move(quote_qty);
    p.price = std::move(price);
    return p;
}

TEST(PaperText, SplitSymbol) {
    struct Case {
        const char* symbol;
        const char* base;
        const char* quote;
    };
    const Case cases[] = {
        {"ETHBTC", "ETH", "BTC"},     {"BTCUSDT", "BTC", "USDT"},   {"TUSDUSDT", "TUSD", "USDT"},
        {" btcusdc ", "BTC", "USDC"}, {"BTCTUSD", "BTC", "TUSD"},   {"LINKETH", "LINK", "ETH"},
        {"USDT", "USDT", "USDT"},     {"BTC", "BTC", "USDT"},       {"XYZ", "XYZ", "USDT"},
        {"AB", "AB", "USDT"},         {"", "", "USDT"},
    };
    for (const auto& c : cases) {
        auto [base, quote] = split_symbol(c.symbol);
        EXPECT_EQ(base, c.base) << c.symbol;
        EXPECT_EQ(quote, c.quote) << c.symbol;
    }
}

TEST(PaperText, FormatAmount) {
    const std::pair<double, const char*> cases[] = {
        {10000, "10000"},  {0.5, "0.5"},   {1e-9, "0"},           {4e-9, "0"},
        {6e-9, "0.00000001"}, {123.45, "123.45"}, {100, "100"},   {0.001998, "0.001998"},
        {-1e-10, "-0"},    {-2.5, "-2.5"}, {0, "0"},              {12345678.123456789, "12345678.12345679"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(format_amount(v), text) << v;
}

TEST_F(PaperTest, WithoutReferencePriceEveryOrderIsRefused) {
    for (const auto& p : {order("BTCUSDT", "BUY", "MARKET", {}, "100", {}),
                          order("btcusdt", "SELL", "LIMIT", "1", {}, "10")}) {
        auto r = simulate_order(app.handle(), p);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "sin precio de referencia para BTCUSDT: añádelo a favoritos para simular la orden");
    }
    EXPECT_EQ(paper_snapshot(), new_paper_state(kDefaultInitialBalance));
}

TEST_F(PaperTest, ImmediateFills) {
    struct Case {
        const char* what;
        PlaceOrderParams params;
        double mid;
        std::map<std::string, double> free_before;  // besides 10000 USDT
        // the answer: the quantity traded, whose amount over it is the price
        const char* price;
        const char* orig_qty;
        const char* cum_quote;
        // the fill: the quantity received (a buy's fee is taken in base)
        const char* fill_qty;
        const char* commission;
        const char* commission_asset;
        bool buyer;
        std::map<std::string, double> free_after;
    };
    const Case cases[] = {
        {"MARKET BUY by quote amount: fee taken in base", order("BTCUSDT", "buy", "market", {}, "100", {}), 50000,
         {}, "50000", "0.002", "100", "0.001998", "0.000002", "BTC", true, {{"USDT", 9900}, {"BTC", 0.001998}}},
        {"MARKET SELL by quantity: fee taken in quote", order("ETHUSDT", "SELL", "MARKET", "1", {}, {}), 10,
         {{"ETH", 1}}, "10", "1", "10", "1", "0.01", "USDT", false, {{"USDT", 10009.99}, {"ETH", 0}}},
        {"LIMIT BUY at the mid fills at once at its own price", order("ETHUSDT", "BUY", "LIMIT", "2", {}, "10"), 10,
         {}, "10", "2", "20", "1.998", "0.002", "ETH", true, {{"USDT", 9980}, {"ETH", 1.998}}},
        {"LIMIT SELL below the mid fills at its own price", order("ETHUSDT", "SELL", "LIMIT", "1", {}, "9"), 10,
         {{"ETH", 3}}, "9", "1", "9", "1", "0.009", "USDT", false, {{"USDT", 10008.991}, {"ETH", 2}}},
        {"quantity wins over quoteOrderQty", order("BTCUSDT", "BUY", "MARKET", "1", "500", {}), 100, {}, "100",
         "1", "100", "0.999", "0.001", "BTC", true, {{"USDT", 9900}, {"BTC", 0.999}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset_paper_engine_for_testing();
        app.backend.events.clear();
        for (const auto& [asset, free] : c.free_before) set_free(asset, free);
        set_paper_mid_price(c.params.symbol, c.mid);

        auto r = simulate_order(app.handle(), c.params);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->status, "FILLED");
        EXPECT_EQ(r->price, c.price);
        EXPECT_EQ(r->origQty, c.orig_qty);
        EXPECT_EQ(r->executedQty, c.orig_qty);
        EXPECT_EQ(r->cumulativeQuoteQty, c.cum_quote);
        EXPECT_EQ(r->transactTime, kNow);

        const auto snap = paper_snapshot();
        ASSERT_EQ(snap.fills.size(), 1u);
        const auto& fill = snap.fills.front();
        EXPECT_EQ(fill.commission, c.commission);
        EXPECT_EQ(fill.commissionAsset, c.commission_asset);
        EXPECT_EQ(fill.isBuyer, c.buyer);
        EXPECT_EQ(fill.qty, c.fill_qty);
        EXPECT_EQ(fill.orderId, r->orderId);
        EXPECT_TRUE(snap.touched);
        EXPECT_TRUE(snap.openOrders.empty());
        for (const auto& [asset, free] : c.free_after) EXPECT_NEAR(snap.balances.at(asset).free, free, 1e-9) << asset;

        EXPECT_EQ(event_names(), (std::vector<std::string>{"ws:order", "ws:fill", "ws:account"}));
        EXPECT_EQ(stored(), snap);
    }
}

TEST_F(PaperTest, NonMarketableLimitRestsAndLocksFunds) {
    struct Case {
        const char* what;
        PlaceOrderParams params;
        const char* held_asset;
        double held;
        double quantity;
    };
    const Case cases[] = {
        {"BUY prefers quoteOrderQty", order("BTCUSDT", "BUY", "LIMIT", "3", "100", "20"), "USDT", 100, 5},
        {"BUY without quoteOrderQty holds quantity x price", order("BTCUSDT", "BUY", "LIMIT", "3", {}, "20"), "USDT",
         60, 3},
        {"SELL above the mid holds base", order("BTCUSDT", "SELL", "LIMIT", "0.5", {}, "30"), "BTC", 0.5, 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset_paper_engine_for_testing();
        app.backend.events.clear();
        set_free("BTC", 1);
        set_paper_mid_price("BTCUSDT", 25);
        LogCapture logs;

        auto r = simulate_order(app.handle(), c.params);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->status, "NEW");
        EXPECT_EQ(r->executedQty, "0");
        EXPECT_EQ(r->cumulativeQuoteQty, "0");
        EXPECT_EQ(r->origQty, format_amount(c.quantity));

        const auto snap = paper_snapshot();
        ASSERT_EQ(snap.openOrders.size(), 1u);
        const auto& o = snap.openOrders.front();
        EXPECT_EQ(o.orderId, r->orderId);
        EXPECT_EQ(o.orderType, "LIMIT");
        EXPECT_DOUBLE_EQ(o.quantity, c.quantity);
        const double before = std::string(c.held_asset) == "USDT" ? 10000 : 1;
        EXPECT_DOUBLE_EQ(snap.balances.at(c.held_asset).locked, c.held);
        EXPECT_DOUBLE_EQ(snap.balances.at(c.held_asset).free, before - c.held);
        EXPECT_TRUE(snap.fills.empty());
        EXPECT_TRUE(snap.touched);

        EXPECT_EQ(event_names(), (std::vector<std::string>{"ws:order", "ws:account"}));
        EXPECT_EQ(stored(), snap);
        const std::string placed = "paper trading: LIMIT " + o.side + " BTCUSDT " + format_amount(c.quantity) + " @ " +
                                   format_amount(o.price) + " queda en el libro";
        const auto messages = logs.messages();
        EXPECT_NE(std::find(messages.begin(), messages.end(), placed), messages.end()) << placed;
    }
}

TEST_F(PaperTest, RefusalsAndWhatTheyLeaveBehind) {
    struct Case {
        const char* what;
        PlaceOrderParams params;
        const char* error;
        std::map<std::string, PaperBalance> balances_after;
    };
    const std::map<std::string, PaperBalance> untouched = {{"USDT", {100, 0}}};
    const Case cases[] = {
        {"request check", order("BTCUSDT", "BUY", "LIMIT", "1", {}, {}), "LIMIT requiere price", untouched},
        {"buy beyond the free quote", order("BTCUSDT", "BUY", "MARKET", {}, "100.1", {}),
         "saldo simulado insuficiente: necesitas 100.10 USDT y tienes 100.00", untouched},
        {"sale of an asset never held leaves a zero entry", order("ETHUSDT", "SELL", "MARKET", "1.5", {}, {}),
         "saldo simulado insuficiente: quieres vender 1.5 ETH y tienes 0.00000000",
         {{"USDT", {100, 0}}, {"ETH", {0, 0}}}},
        {"resting order beyond the free quote", order("BTCUSDT", "BUY", "LIMIT", "6", {}, "20"),
         "saldo simulado insuficiente: necesitas 120 USDT y tienes 100", untouched},
        {"resting sale of an asset never held", order("SOLBTC", "SELL", "LIMIT", "2", {}, "9999"),
         "saldo simulado insuficiente: necesitas 2 SOL y tienes 0", {{"USDT", {100, 0}}, {"SOL", {0, 0}}}},
        // The request check lets any side through for a LIMIT; the account,
        // like the exchange, knows only BUY and SELL.
        {"a LIMIT with another side", order("BTCUSDT", " hold ", "LIMIT", "1", {}, "30"),
         "side no soportado: HOLD (solo BUY o SELL)", untouched},
        {"a marketable LIMIT with another side", order("BTCUSDT", "SHORT", "LIMIT", "1", {}, "20"),
         "side no soportado: SHORT (solo BUY o SELL)", untouched},
        {"a MARKET with another side", order("BTCUSDT", "hold", "MARKET", "1", {}, {}),
         "side no soportado: HOLD (solo BUY o SELL)", untouched},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset_paper_engine_for_testing();
        app.backend.events.clear();
        set_free("USDT", 100);
        for (const char* s : {"BTCUSDT", "ETHUSDT", "SOLBTC"}) set_paper_mid_price(s, 25);

        auto r = simulate_order(app.handle(), c.params);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
        const auto snap = paper_snapshot();
        EXPECT_EQ(snap.balances, c.balances_after);
        EXPECT_TRUE(snap.openOrders.empty());
        EXPECT_TRUE(snap.fills.empty());
        EXPECT_FALSE(snap.touched);
        EXPECT_TRUE(app.backend.emitted().empty());
    }
}

TEST_F(PaperTest, TradeToleranceIsAbsolute) {
    struct Case {
        const char* side;
        double base_qty;
        double quote_amount;
        bool ok;
    };
    const Case cases[] = {
        {"BUY", 1, 100 + 5e-10, true},
        {"buy", 1, 100 + 2e-9, false},
        {"SELL", 2 + 5e-10, 10, true},
        {"SELL", 2 + 2e-9, 10, false},
    };
    for (const auto& c : cases) {
        PaperSnapshot a = new_paper_state(100);
        a.balances["BTC"].free = 2;
        EXPECT_EQ(apply_paper_trade(a, "BTCUSDT", c.side, c.base_qty, c.quote_amount, 0).ok(), c.ok)
            << c.side << " " << c.base_qty << " " << c.quote_amount;
    }
}

TEST_F(PaperTest, IdsOfOneMillisecondStayDistinct) {
    set_paper_mid_price("BTCUSDT", 100);
    auto a = simulate_order(app.handle(), order("BTCUSDT", "BUY", "MARKET", {}, "10", {}));
    auto b = simulate_order(app.handle(), order("BTCUSDT", "BUY", "MARKET", {}, "10", {}));
    ASSERT_TRUE(a.ok() && b.ok());
    const std::string prefix = "paper-" + std::to_string(kNow) + "-";
    ASSERT_TRUE(a->orderId.starts_with(prefix));
    ASSERT_TRUE(b->orderId.starts_with(prefix));
    EXPECT_EQ(std::stoull(b->orderId.substr(prefix.size())), std::stoull(a->orderId.substr(prefix.size())) + 1);

    const auto fills = paper_snapshot().fills;
    ASSERT_EQ(fills.size(), 2u);
    EXPECT_EQ(fills[0].orderId, b->orderId);  // newest first
    EXPECT_NE(fills[0].id, fills[1].id);
    for (const auto& f : fills) EXPECT_TRUE(f.id.starts_with("paper-fill-" + std::to_string(kNow) + "-")) << f.id;
}

TEST(PaperFills, ListKeepsTheNewest500) {
    PaperSnapshot a = new_paper_state(1);
    for (int i = 0; i < 501; ++i) {
        records::WsFill f;
        f.id = std::to_string(i);
        push_paper_fill(a, f);
    }
    ASSERT_EQ(a.fills.size(), kMaxPaperFills);
    EXPECT_EQ(a.fills.front().id, "500");
    EXPECT_EQ(a.fills.back().id, "1");
}

TEST_F(PaperTest, EnablingSetsTheFirstBalanceOnlyOnAnEmptyAccount) {
    struct Case {
        bool empty_map;
        double amount;
        double initial_after;
        std::optional<double> usdt_after;
    };
    const Case cases[] = {
        {true, 5, 10, 10},
        {true, 2e6, 1e6, 1e6},
        {true, std::numeric_limits<double>::quiet_NaN(), 10000, 10000},
        {true, 2500, 2500, 2500},
        {false, 5, 10000, 10000},
    };
    for (const auto& c : cases) {
        reset_paper_engine_for_testing();
        if (c.empty_map) with_paper_account([](PaperSnapshot& a) { a.balances.clear(); });
        set_paper_enabled(true, c.amount);
        EXPECT_TRUE(is_paper_mode());
        const auto snap = paper_snapshot();
        EXPECT_EQ(snap.initialBalance, c.initial_after) << c.amount;
        EXPECT_EQ(snap.balances.at("USDT").free, *c.usdt_after) << c.amount;
    }
    set_paper_enabled(false, 1);
    EXPECT_FALSE(is_paper_mode());
}

TEST_F(PaperTest, AccountSnapshotListsEveryEntryByAsset) {
    with_paper_account([](PaperSnapshot& a) {
        a.balances["ZRX"] = {0, 0};
        a.balances["BTC"] = {0.5, 0.25};
        a.balances["USDT"] = {1e-9, 0};
    });
    const std::vector<records::Balance> expected = {
        {"BTC", "0.5", "0.25"}, {"USDT", "0", "0"}, {"ZRX", "0", "0"}};
    EXPECT_EQ(paper_account_snapshot(), expected);
}

// --- the stored account ---

PaperSnapshot sample_account() {
    PaperSnapshot s = new_paper_state(500);
    s.enabled = true;
    s.touched = true;
    s.balances["BTC"] = {0.25, 0.5};
    s.openOrders.push_back({"paper-1-0", "BTCUSDT", "SELL", "LIMIT", 30000.5, 0.5, 15000.25, "NEW", 1700000000000});
    records::WsFill f;
    f.symbol = "BTCUSDT";
    f.id = "paper-fill-1-0";
    f.orderId = "paper-0-0";
    f.price = "1";
    f.qty = "2";
    f.quoteQty = "2";
    f.commission = "0.002";
    f.commissionAsset = "USDT";
    f.time = 1;
    s.fills.push_back(f);
    return s;
}

TEST_F(PaperTest, StoredValueListsMembersByNameAndReadsBack) {
    const PaperSnapshot s = sample_account();
    auto value = paper_state_value(s);
    ASSERT_TRUE(value.ok()) << value.error();
    const std::string text = value->dump();
    EXPECT_LT(text.find("\"balances\""), text.find("\"enabled\""));
    EXPECT_LT(text.find("\"initialBalance\""), text.find("\"openOrders\""));
    const auto orders_at = text.find("\"openOrders\"");
    EXPECT_LT(text.find("\"createdAt\"", orders_at), text.find("\"orderId\"", orders_at));
    auto back = read_paper_state(json::JsonRef(*value));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, s);

    // The interface's copy keeps the declared order.
    const auto ordered = to_json(s);
    std::vector<std::string> keys;
    for (const auto& [k, v] : ordered.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "initialBalance", "balances", "openOrders", "fills",
                                              "touched"}));

    PaperSnapshot bad = s;
    bad.balances["BTC"].free = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(paper_state_value(bad).ok());
}

TEST_F(PaperTest, RestoreOfAStoredAccount) {
    const std::string good = paper_state_value(sample_account())->dump();
    auto without = [&](const std::string& key) {
        auto v = nlohmann::json::parse(good);
        v.erase(key);
        return v.dump();
    };
    auto order_with = [&](const std::string& key, nlohmann::json value) {
        auto v = nlohmann::json::parse(good);
        v["openOrders"][0][key] = std::move(value);
        return v.dump();
    };
    struct Case {
        const char* what;
        std::optional<std::string> stored;  // nullopt: no key at all
        const char* log;                    // the logged text, or the start of the warning
        std::optional<PaperSnapshot> account;  // nullopt: the default account
    };
    PaperSnapshot empty_balances = new_paper_state(500);
    empty_balances.balances = {{"USDT", {500, 0}}};
    const Case cases[] = {
        {"absent key", std::nullopt, "paper trading: estado inicial con 10000 USDT", std::nullopt},
        {"a good account", good, "paper trading: estado restaurado (500 USDT, modo activo)", sample_account()},
        {"empty balances get initialBalance in USDT",
         R"({"enabled":false,"initialBalance":500,"balances":{},"openOrders":[],"fills":[],"touched":false})",
         "paper trading: estado restaurado (0 USDT, modo inactivo)", empty_balances},
        {"missing touched", without("touched"),
         "estado de paper trading ilegible, se ignora: missing field `touched`", std::nullopt},
        {"member given twice",
         R"({"enabled":true,"enabled":false,"initialBalance":1,"balances":{},"openOrders":[],"fills":[],"touched":false})",
         "estado de paper trading ilegible, se ignora: duplicate field `enabled`", std::nullopt},
        {"asset given twice",
         R"({"enabled":true,"initialBalance":1,"balances":{"BTC":{"free":1,"locked":0},"BTC":{"free":2,"locked":0}},"openOrders":[],"fills":[],"touched":false})",
         "estado de paper trading ilegible, se ignora: duplicate field `BTC`", std::nullopt},
        {"createdAt with a fraction", order_with("createdAt", 1.5),
         "estado de paper trading ilegible, se ignora: invalid type: floating point", std::nullopt},
        {"price as a text", order_with("price", "1"),
         "estado de paper trading ilegible, se ignora: invalid type: string", std::nullopt},
        {"order without status", [&] {
             auto v = nlohmann::json::parse(good);
             v["openOrders"][0].erase("status");
             return v.dump();
         }(),
         "estado de paper trading ilegible, se ignora: missing field `status`", std::nullopt},
        {"enabled as a number", R"({"enabled":1,"initialBalance":1,"balances":{},"openOrders":[],"fills":[],"touched":false})",
         "estado de paper trading ilegible, se ignora: invalid type: integer", std::nullopt},
        {"null", "null", "estado de paper trading ilegible, se ignora: invalid type: null", std::nullopt},
        {"one order id twice", [&] {
             auto v = nlohmann::json::parse(good);
             v["openOrders"].push_back(v["openOrders"][0]);
             v["openOrders"][1]["price"] = 31000;
             return v.dump();
         }(),
         "estado de paper trading ilegible, se ignora: invalid value: order id `paper-1-0` given twice in "
         "`openOrders`",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        TestApp fresh(d.path());
        if (c.stored) test::write_file(d.path() / "state.json", R"({"paper_state":)" + *c.stored + "}");
        // Something left over from before must not survive the restore.
        with_paper_account([](PaperSnapshot& a) { a.touched = true; });
        LogCapture logs;

        restore_paper_state(fresh.handle());

        const auto lines = logs.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].message.starts_with(c.log)) << lines[0].message;
        EXPECT_EQ(lines[0].target, kPaperLogTarget);
        const bool warned = std::string(c.log).starts_with("estado de paper trading ilegible");
        EXPECT_EQ(lines[0].level, warned ? log::Level::Warn : log::Level::Info);
        EXPECT_EQ(paper_snapshot(), c.account.value_or(new_paper_state(kDefaultInitialBalance)));
        EXPECT_TRUE(fresh.backend.emitted().empty());
        if (c.stored) {
            // An unreadable value stays in the file until the next save.
            auto file = nlohmann::json::parse(test::read_file(d.path() / "state.json"));
            EXPECT_EQ(file.at("paper_state"), nlohmann::json::parse(*c.stored));
        }
    }
}

}  // namespace
}  // namespace halvorix::paper
