// The dispatcher: names, argument kinds read from raw JSON text, the one
// answer of every request, and when requests are served.

#include "integration/commands_fixture.hpp"

#include "commands/args.hpp"

#include <atomic>
#include <thread>

namespace halvorix::test {
namespace {

using namespace std::chrono_literals;

class Dispatcher : public CommandsFixture {};

TEST_F(Dispatcher, NamesMatchExactlyAndTheSetIsComplete) {
    // The name is echoed back unchanged, neither trimmed nor folded in case. That is why "greet "
    // and the empty name both give two spaces in a row in the expected text.
    const std::vector<std::pair<std::string, std::string>> not_found = {
        {"API_GET_SYMBOLS", "Command API_GET_SYMBOLS not found"},
        {"greet ", "Command greet  not found"},
        {"", "Command  not found"},
        {"api_get_symbol", "Command api_get_symbol not found"},
    };
    for (const auto& [name, text] : not_found) {
        auto r = call(name);
        EXPECT_FALSE(r.ok) << name;
        EXPECT_EQ(r.text, text);
    }
    // Keys the command does not use are ignored, whatever their kind.
    auto greet = call("greet", R"({"anything": [1, 2], "x": null})");
    EXPECT_EQ(ok_text(greet), R"(ok "Hello from Halvorix")");

    // These totals are pinned, so adding or removing a command, or moving one between at-once and
    // task, must be matched here. With 49 names and 16 tasks, 33 commands run at once.
    const auto names = commands::command_names();
    std::size_t tasks = 0;
    for (auto n : names) tasks += commands::runs_as_task(n) ? 1 : 0;
    EXPECT_EQ(names.size(), 49u);
    EXPECT_EQ(tasks, 16u);
    EXPECT_EQ(exchange_.request_count(), 0u);
}

// Argument kinds, read from raw JSON text exactly as the page sends it. A
// refused argument sends nothing to the exchange.
TEST_F(Dispatcher, ArgumentKindsFromRawJson) {
    // An empty list as the exchange's body makes every accepted case answer "ok []".
    routes_.set_klines_body("[]");
    const std::string bad = "invalid args `{}` for command `api_get_klines`: {}";
    // An empty sent_params marks a refused case: the loop below then demands that no request was
    // sent at all.
    struct Case {
        std::string args;
        std::string answer;  // "ok ..." or "rejected ..."
        std::vector<std::string> sent_params;  // names sent, when accepted
    };
    const std::string base = R"("symbol":"BTCUSDT","interval":"1m")";
    // The number's spelling decides its kind: 500.0 and 1e2 are whole in value but still count as
    // floating point, and 1e2 is reported as 100.0. For the u32 limit, 4294967295 is the largest
    // accepted value and 4294967296 is one too many. A null startTime is treated as absent and is
    // not sent on, and the unknown key extra is dropped.
    const std::vector<Case> cases = {
        {"{" + base + R"(,"limit":500})", "ok []", {"symbol", "interval", "limit"}},
        {"{" + base + R"(,"limit":500,"startTime":null})", "ok []", {"symbol", "interval", "limit"}},
        {"{" + base + R"(,"limit":500,"startTime":5,"endTime":9,"extra":{"a":1}})", "ok []",
         {"symbol", "interval", "limit", "startTime", "endTime"}},
        {"{" + base + R"(,"limit":500.0})",
         "rejected invalid args `limit` for command `api_get_klines`: invalid type: floating point `500.0`, expected u32",
         {}},
        {"{" + base + R"(,"limit":-1})",
         "rejected invalid args `limit` for command `api_get_klines`: invalid value: integer `-1`, expected u32", {}},
        {"{" + base + R"(,"limit":4294967296})",
         "rejected invalid args `limit` for command `api_get_klines`: invalid value: integer `4294967296`, expected u32",
         {}},
        {"{" + base + R"(,"limit":4294967295})", "ok []", {"symbol", "interval", "limit"}},
        {"{" + base + R"(,"limit":"500"})",
         "rejected invalid args `limit` for command `api_get_klines`: invalid type: string \"500\", expected u32", {}},
        {"{" + base + R"(,"limit":1e2})",
         "rejected invalid args `limit` for command `api_get_klines`: invalid type: floating point `100.0`, expected u32",
         {}},
        {"{" + base + R"(,"limit":5,"startTime":1.5})",
         "rejected invalid args `startTime` for command `api_get_klines`: invalid type: floating point `1.5`, expected i64",
         {}},
        {"{" + base + R"(,"limit":5,"endTime":"7"})",
         "rejected invalid args `endTime` for command `api_get_klines`: invalid type: string \"7\", expected i64", {}},
        // The first argument in table order decides.
        {R"({"limit":-1,"interval":3})",
         "rejected invalid args `symbol` for command `api_get_klines`: command api_get_klines missing required key symbol",
         {}},
        {R"({"symbol":null,"limit":-1})",
         "rejected invalid args `symbol` for command `api_get_klines`: invalid type: null, expected a string", {}},
        {R"({"symbol":"BTCUSDT","limit":-1})",
         "rejected invalid args `interval` for command `api_get_klines`: command api_get_klines missing required key "
         "interval",
         {}},
    };
    (void)bad;
    for (const auto& c : cases) {
        // The log is emptied for each case, so the requests found below belong to this call alone.
        exchange_.clear_requests();
        auto r = call("api_get_klines", c.args);
        EXPECT_EQ(ok_text(r), c.answer) << c.args;
        const auto sent = requests_to("GET", "/api/v3/klines");
        if (c.sent_params.empty()) {
            EXPECT_TRUE(sent.empty()) << c.args;
            continue;
        }
        // Exactly one request must go out, with its parameters in the listed order, because the
        // vectors are compared element by element.
        ASSERT_EQ(sent.size(), 1u) << c.args;
        std::vector<std::string> names;
        for (const auto& p : sent[0].params) names.push_back(p.first);
        EXPECT_EQ(names, c.sent_params) << c.args;
    }
}

TEST_F(Dispatcher, NothingRunsWhenAnArgumentIsRefused) {
    // set_paper_mode: a number for the flag is refused and the account keeps
    // its mode; a fraction for the balance is a number.
    EXPECT_EQ(ok_text(call("set_paper_mode", R"({"enabled":1,"initialBalance":10000})")),
              "rejected invalid args `enabled` for command `set_paper_mode`: invalid type: integer `1`, expected a "
              "boolean");
    // Reading the mode alone would miss a write to disk, so the state file must not exist either.
    EXPECT_FALSE(paper::is_paper_mode());
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "state.json"));
    EXPECT_EQ(ok_text(call("set_paper_mode", R"({"enabled":true,"initialBalance":"10000"})")),
              "rejected invalid args `initialBalance` for command `set_paper_mode`: invalid type: string \"10000\", "
              "expected f64");
    EXPECT_FALSE(paper::is_paper_mode());
    EXPECT_EQ(ok_text(call("set_paper_mode", R"({"enabled":true,"initialBalance":10000.5})")), "ok null");
    EXPECT_TRUE(paper::is_paper_mode());
    // Paper mode is switched off again so the order calls below run with it disabled.
    EXPECT_EQ(ok_text(call("set_paper_mode", R"({"enabled":false,"initialBalance":10000})")), "ok null");

    // Orders refused for their arguments never take a place in the order
    // window: after six of them a valid one still passes the gate.
    for (int i = 0; i < 6; ++i) {
        auto r = call("api_place_order", R"({"params":{"symbol":"BTCUSDT","side":"BUY"}})");
        EXPECT_EQ(ok_text(r),
                  "rejected invalid args `params` for command `api_place_order`: missing field `orderType`");
        auto c = call("api_cancel_order", R"({"symbol":"BTCUSDT"})");
        EXPECT_EQ(ok_text(c), "rejected invalid args `orderId` for command `api_cancel_order`: command "
                              "api_cancel_order missing required key orderId");
    }
    // An array where an object is expected is refused with a message that names the struct; only
    // that part of the text is pinned.
    auto wrong = call("api_place_order", R"({"params":[1]})");
    EXPECT_FALSE(wrong.ok);
    EXPECT_NE(wrong.text.find("struct PlaceOrderParams"), std::string::npos) << wrong.text;
    // An error inside the nested object is reported against the top-level key params, not against
    // price.
    auto number_price = call("api_place_order",
                             R"({"params":{"symbol":"BTCUSDT","side":"BUY","orderType":"LIMIT","price":1}})");
    EXPECT_EQ(ok_text(number_price), "rejected invalid args `params` for command `api_place_order`: invalid type: "
                                     "integer `1`, expected a string");
    // The gate is asked directly instead of placing a valid order, so the request count below can
    // still be zero.
    EXPECT_TRUE(rate_limit::check_manual_order_rate());
    EXPECT_EQ(exchange_.request_count(), 0u);
}

TEST_F(Dispatcher, OptionalTextNullOrAbsentMeansAllPairs) {
    paper::set_paper_enabled(true, 10000);
    // The orders are written straight into the paper account, one per pair, so a result of two
    // means no filter was applied.
    paper::with_paper_account([](paper::PaperSnapshot& a) {
        a.openOrders.push_back({"p-1", "BTCUSDT", "BUY", "LIMIT", 1, 1, 1, "NEW", 1});
        a.openOrders.push_back({"p-2", "ETHUSDT", "SELL", "LIMIT", 1, 1, 1, "NEW", 2});
    });
    for (const std::string args : {"{}", R"({"symbol":null})", R"({"symbol":"  "})"}) {
        auto r = call("api_get_open_orders", args);
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_EQ(nlohmann::json::parse(r.text).size(), 2u) << args;
    }
    // The filter is trimmed and matched without regard to case: " btcusdt " finds the BTCUSDT
    // order and leaves out the ETHUSDT one.
    auto one = call("api_get_open_orders", R"({"symbol":" btcusdt "})");
    ASSERT_TRUE(one.ok);
    auto list = nlohmann::json::parse(one.text);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["orderId"], "p-1");
    // A value of the wrong kind is refused, not taken as absent, which would have listed all
    // pairs.
    EXPECT_EQ(ok_text(call("api_get_open_orders", R"({"symbol":5})")),
              "rejected invalid args `symbol` for command `api_get_open_orders`: invalid type: integer `5`, expected a "
              "string");
}

// With a bytes payload there are no keys to read, so the refusal comes from the first argument the
// command asks for and names it.
TEST_F(Dispatcher, BytesPayloadIsRefusedPerKey) {
    shell::InvokeRequest req;
    req.origin = "app://localhost";
    req.command = "api_get_day_open";
    req.bytes_payload = true;
    auto r = shell_.invoke(req).get();
    EXPECT_EQ(ok_text(r), "rejected invalid args `symbol` for command `api_get_day_open`: command api_get_day_open "
                          "expected a value for key symbol but the IPC call used a bytes payload");
    EXPECT_EQ(exchange_.request_count(), 0u);
}

// Every handled request is answered exactly once, at-once commands and tasks
// alike, rejections inside tasks included; task answers reach the caller on
// the main thread.
TEST_F(Dispatcher, EveryRequestIsAnsweredOnceAndTasksAnswerOnTheMainThread) {
    store_keys();
    routes_.set_account_body(R"({"balances":[{"asset":"BTC","free":"1","locked":"0"}]})");
    // The callbacks may run on another thread than the polling loop, hence the atomics. Each
    // callback raises answers before it sets done, so once done is seen the count is at least 1.
    struct Counted {
        std::atomic<int> answers{0};
        std::atomic<bool> done{false};
    };
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"greet", "{}"},
        {"api_get_ws_status", "{}"},
        {"subscribe_ticker", R"({"symbol":" "})"},                 // at once, body refuses
        {"api_get_klines", R"({"symbol":"BTCUSDT"})"},             // task, argument refused
        {"api_get_account", "{}"},                                  // task, answered by the exchange
        {"api_cancel_order", R"({"symbol":"","orderId":""})"},     // task, body refuses
    };
    std::vector<std::shared_ptr<Counted>> counters;
    for (const auto& [name, args] : requests) {
        // The callbacks share ownership of the counter, so an answer that arrives after the test
        // has given up still writes to live memory.
        auto c = std::make_shared<Counted>();
        counters.push_back(c);
        shell::InvokeRequest req;
        req.origin = "app://localhost";
        req.command = name;
        req.args = nlohmann::json::parse(args);
        // Success and rejection feed the same counter, so a request answered both ways would show
        // 2.
        shell::InvokeReply reply([c](std::string) { c->answers++; c->done = true; },
                                 [c](std::string) { c->answers++; c->done = true; });
        // The lambda uses req and reply by reference, so it has to finish before this iteration
        // ends. A true result means the dispatcher took the request, even when the answer is a
        // rejection.
        shell_.run_on_main_sync([&] { EXPECT_TRUE(commands::dispatch_command(shell_.app(), std::move(req), reply)); });
    }
    // One deadline covers all six requests. If it passes, the loop falls through and the count
    // check reports the request left at 0.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (auto& c : counters)
        while (!c->done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // done is set by the first answer, so this pause gives a wrongly repeated one time to be
    // counted.
    std::this_thread::sleep_for(50ms);
    for (std::size_t i = 0; i < counters.size(); ++i) EXPECT_EQ(counters[i]->answers.load(), 1) << requests[i].first;

    // Two account requests sent together both answer.
    auto a = shell_.invoke("api_get_account");
    auto b = shell_.invoke("api_get_account");
    // Waiting with a limit before get turns a lost answer into a failure instead of a hang.
    ASSERT_EQ(a.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(b.wait_for(20s), std::future_status::ready);
    auto ra = a.get();
    auto rb = b.get();
    EXPECT_EQ(ok_text(ra), R"(ok {"balances":[{"asset":"BTC","free":"1","locked":"0"}]})");
    EXPECT_EQ(ok_text(rb), ok_text(ra));
    EXPECT_TRUE(ra.on_main);
    EXPECT_TRUE(rb.on_main);
}

TEST(DispatcherSetup, NothingIsServedBeforeTheSetupHookRan) {
    TempDir dir;
    shell::HeadlessOptions opts;
    opts.base_dir = dir.path();
    opts.serve_after_setup = true;
    shell::HeadlessShell shell(opts);
    // The handler notes an early call in a flag, checked at the end, so the order is proved from
    // inside the handler and not only by timing.
    std::atomic<bool> setup_ran{false};
    std::atomic<bool> served_before_setup{false};
    shell.set_command_handler([&](const shell::AppHandle& app, shell::InvokeRequest&& req, shell::InvokeReply reply) {
        if (!setup_ran) served_before_setup = true;
        return commands::dispatch_command(app, std::move(req), std::move(reply));
    });
    auto early = shell.invoke("greet");
    // A timeout is the expected result here: the early request is held back, not rejected.
    EXPECT_EQ(early.wait_for(200ms), std::future_status::timeout);
    auto st = shell.run_setup([&](const shell::AppHandle&) -> Status {
        // The flag is set inside the hook, before it reports success, so a request served once
        // setup is over finds it true.
        setup_ran = true;
        return {};
    });
    ASSERT_TRUE(st);
    // The same future now completes, which shows the held request was kept and did not have to be
    // sent again.
    ASSERT_EQ(early.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(ok_text(early.get()), R"(ok "Hello from Halvorix")");
    EXPECT_FALSE(served_before_setup);
}

}  // namespace
}  // namespace halvorix::test
