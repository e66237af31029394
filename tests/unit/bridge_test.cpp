/*
 * Checks the path of a page request from raw text to its single answer. A message is read into an
 * InvokeRequest, a gate limits size and open requests, and the bridge checks origin and frame,
 * then sends the command to a plugin or to the app's handler. The fixture supplies an echo plugin
 * and a handler that can answer, throw, or keep the reply for later, while Answer counts what
 * reaches the page. The headless shell runs the same path with a runtime and a main thread.
 * Throughout, a request gets at most one answer.
 */
#include "shell/bridge.hpp"
#include "shell/headless/headless_shell.hpp"
#include "shell/log.hpp"
#include "shell/runtime/runtime.hpp"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace halvorix::shell {
namespace {

using nlohmann::json;

// The origin is compared as a whole text; it is also the default for the requests built below.
constexpr const char* kOrigin = "app://localhost";

// A reply that counts every callback that reached it.
struct Answer {
    int resolves = 0;
    int rejects = 0;
    std::string text;

    // The callbacks hold a pointer to this Answer, so it has to stay alive and at the same address
    // as long as any copy of the reply can still be answered.
    InvokeReply reply() {
        return InvokeReply([this](std::string j) { ++resolves, text = std::move(j); },
                           [this](std::string t) { ++rejects, text = std::move(t); });
    }
    int calls() const { return resolves + rejects; }
};

// Covers the three outcomes of a plugin call: it answers, it throws, or it returns false for a
// command it does not know, which the bridge turns into "not found".
class EchoPlugin : public Plugin {
public:
    std::atomic<int> ran{0};
    std::string_view name() const override { return "echo"; }
    bool invoke(const AppHandle&, std::string_view command, const json& args, InvokeReply reply) override {
        // Counted before the command is looked at, so a request that should have been stopped
        // earlier shows up whatever it asks for.
        ++ran;
        if (command == "ping") {
            reply.resolve_json(args);
            return true;
        }
        if (command == "boom") throw std::runtime_error("plugin roto");
        return false;
    }
};

class BridgeTest : public ::testing::Test {
protected:
    BridgeTest()
        : plugin_(std::make_shared<EchoPlugin>()),
          bridge_(AppHandle(std::make_shared<AppContext>()), kOrigin,
                  [this](const AppHandle&, const InvokeRequest& req, InvokeReply reply) {
                      ++handler_runs_;
                      if (req.command == "greet") {
                          reply.resolve_json(json("hola " + req.args.value("who", std::string("?"))));
                          return true;
                      }
                      if (req.command == "throws") throw std::runtime_error("kaput");
                      if (req.command == "answers_then_throws") {
                          // Answers first and throws afterwards, to show that the rejection made
                          // from the exception cannot replace the answer.
                          reply.resolve_json(json(1));
                          throw std::logic_error("después de responder");
                      }
                      if (req.command == "later") {
                          // Keeps the reply past the return. Returning true without an answer
                          // means that the command was taken and will answer later.
                          pending_.push_back(std::move(reply));
                          return true;
                      }
                      return false;
                  }) {
        bridge_.add_plugin(plugin_);
        // A grant is written "plugin:command", while a request says "plugin:echo|ping".
        // "echo:unknown" and "ghost:cmd" are granted although no one serves them, so that those
        // requests get past the grant check and reach the "not found" answer.
        for (auto c : {"echo:ping", "echo:boom", "echo:unknown", "ghost:cmd"}) bridge_.allow(c);
    }

    static InvokeRequest request(std::string command, json args = json::object(), std::string origin = kOrigin,
                                 bool top = true) {
        InvokeRequest r;
        r.command = std::move(command);
        r.args = std::move(args);
        r.origin = std::move(origin);
        r.top_frame = top;
        return r;
    }

    std::shared_ptr<EchoPlugin> plugin_;
    std::atomic<int> handler_runs_{0};
    std::vector<InvokeReply> pending_;
    // Declared last because its handler uses the members above through this: they are built before
    // the bridge and destroyed after it.
    Bridge bridge_;
};

TEST_F(BridgeTest, AnswersOrRejectsWithTheExpectedText) {
    struct Case {
        InvokeRequest req;
        bool ok;
        std::string text;
    };
    // For plugin commands the grant is checked before the lookup: "secret" is not granted and gets
    // the ACL text, while the granted "unknown" gets "not found". Names without a full plugin and
    // command are refused as not granted.
    const std::vector<Case> cases = {
        {request("greet", {{"who", "Ana"}}), true, "\"hola Ana\""},
        {request("plugin:echo|ping", {{"n", 1}}), true, R"({"n":1})"},
        {request("nope"), false, "Command nope not found"},
        {request("plugin:echo|secret"), false, "Command plugin:echo|secret not allowed by ACL"},
        {request("plugin:echo"), false, "Command plugin:echo not allowed by ACL"},
        {request("plugin:|"), false, "Command plugin:| not allowed by ACL"},
        {request("plugin:echo|unknown"), false, "Command plugin:echo|unknown not found"},
        {request("plugin:ghost|cmd"), false, "Command plugin:ghost|cmd not found"},
        // The grant names the plugin's command exactly, never a prefix of it.
        {request("plugin:echo|pingx"), false, "Command plugin:echo|pingx not allowed by ACL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.req.command);
        Answer a;
        bridge_.invoke(c.req, a.reply());
        EXPECT_EQ(a.calls(), 1);
        EXPECT_EQ(a.resolves == 1, c.ok);
        EXPECT_EQ(a.text, c.text);
    }
}

TEST_F(BridgeTest, RefusesForeignOriginsAndFramesBeforeAnythingRuns) {
    // The origin must match exactly, so a longer host, a trailing slash, another scheme and an
    // empty text are all refused. The right origin is not enough either when the request comes
    // from an inner frame.
    const std::vector<InvokeRequest> refused = {
        request("greet", {}, "https://evil.example"),
        request("greet", {}, "app://localhost.evil.example"),
        request("greet", {}, "app://localhost/"),
        request("greet", {}, ""),
        request("greet", {}, kOrigin, /*top=*/false),
        request("plugin:echo|ping", {}, "http://localhost"),
        request("plugin:echo|ping", {}, kOrigin, /*top=*/false),
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.origin + " " + r.command);
        Answer a;
        bridge_.invoke(r, a.reply());
        EXPECT_EQ(a.rejects, 1);
        EXPECT_EQ(a.resolves, 0);
        EXPECT_EQ(a.text, "origen no permitido");
    }
    // The refused commands all exist, so only these counters prove that the check comes before the
    // handler and the plugin, not after them.
    EXPECT_EQ(handler_runs_.load(), 0);
    EXPECT_EQ(plugin_->ran.load(), 0);
}

TEST_F(BridgeTest, ExceptionsBecomeOneLoggedRejection) {
    std::mutex mu;
    std::vector<std::pair<std::string, log::Level>> logged;
    // The output refers to locals of this test, so it must be removed before they go out of scope.
    log::add_output([&](const log::Record& r) {
        std::lock_guard lk(mu);
        logged.emplace_back(std::string(r.target), r.level);
    });

    for (const char* cmd : {"throws", "plugin:echo|boom"}) {
        SCOPED_TRACE(cmd);
        Answer a;
        bridge_.invoke(request(cmd), a.reply());
        EXPECT_EQ(a.rejects, 1);
        EXPECT_EQ(a.resolves, 0);
    }
    {
        Answer a;
        bridge_.invoke(request("throws"), a.reply());
        EXPECT_NE(a.text.find("kaput"), std::string::npos) << a.text;
    }
    // An answer given before the throw stands; the rejection is dropped.
    Answer a;
    bridge_.invoke(request("answers_then_throws"), a.reply());
    EXPECT_EQ(a.resolves, 1);
    EXPECT_EQ(a.rejects, 0);
    EXPECT_EQ(a.text, "1");

    log::clear_outputs();
    std::lock_guard lk(mu);
    int errors = 0;
    for (auto& [target, level] : logged) errors += target == "halvorix::shell" && level == log::Level::Error;
    // Four throws, four errors: the two commands of the loop, "throws" once more, and
    // "answers_then_throws", whose exception is logged even though its rejection is dropped.
    EXPECT_EQ(errors, 4);
}

TEST_F(BridgeTest, ALaterAnswerFromAnotherThreadIsTheOnlyOne) {
    Answer a;
    bridge_.invoke(request("later"), a.reply());
    ASSERT_EQ(pending_.size(), 1u);
    EXPECT_EQ(a.calls(), 0);
    EXPECT_FALSE(pending_[0].answered());

    // Racing answers from several threads: exactly one lands.
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([r = pending_[0], i] {
            if (i % 2)
                r.resolve("true");
            else
                r.reject("no");
        });
    // The counters of Answer are plain integers, so they are read only after all threads have
    // ended.
    for (auto& t : threads) t.join();
    EXPECT_EQ(a.calls(), 1);
    EXPECT_TRUE(pending_[0].answered());
}

// The headless shell as backend tests drive it: a command answered later from
// a runtime thread, an event emitted on the way, main-thread work in order.
TEST(HeadlessShellTest, CommandsEventsAndTheMainThread) {
    using namespace std::chrono_literals;
    // mkdtemp writes the final name over the XXXXXX, so it needs a writable string and not a
    // literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "halvorix-headless-XXXXXX").string();
    const std::filesystem::path dir = ::mkdtemp(tmpl.data());
    {
        // The shell lives in a block of its own, so that it is destroyed before the check for a
        // null global runtime and before its folder is deleted.
        HeadlessShell shell(dir);
        std::atomic<bool> handler_on_main{false};
        shell.set_command_handler([&](const AppHandle& app, const InvokeRequest& req, InvokeReply reply) {
            if (req.command != "place") return false;
            handler_on_main = shell.on_main_thread();
            auto n = req.args.value("n", 0);
            // The handler returns before this work runs, so app, reply and n are captured by copy.
            // The work emits the event from the runtime and then goes back to the main thread to
            // answer.
            boost::asio::post(app.runtime().executor(), [app, reply, n] {
                (void)app.emit("order-placed", json{{"n", n}});
                app.backend().run_on_main([reply, n] { reply.resolve_json(json{{"id", n * 10}}); });
            });
            return true;
        });

        // Taken before the call, because the event may be emitted before the test starts to wait.
        // Waiting from this count finds it without matching older events.
        const std::size_t before = shell.event_count();
        auto f = shell.invoke("place", R"({"n": 4})");
        ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
        const auto r = f.get();
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(json::parse(r.text), json({{"id", 40}}));
        EXPECT_TRUE(handler_on_main);
        const auto ev = shell.wait_for_event("order-placed", 5s, before);
        ASSERT_TRUE(ev);
        EXPECT_EQ(json::parse(ev->payload), json({{"n", 4}}));
        EXPECT_FALSE(shell.wait_for_event("never", 20ms));

        struct Case {
            std::string command, args, origin, text;
        };
        // The first row fails on its origin and the second has no handler. The last two name a
        // command that exists, but their arguments are not a JSON object, so they are refused.
        for (const auto& c : std::vector<Case>{
                 {"place", "{}", "https://evil.example", "origen no permitido"},
                 {"other", "{}", "app://localhost", "Command other not found"},
                 {"place", "[1]", "app://localhost", "argumentos no válidos: se esperaba un objeto JSON"},
                 {"place", "{bad", "app://localhost", "argumentos no válidos: se esperaba un objeto JSON"},
             }) {
            auto rf = shell.invoke(c.command, c.args, c.origin);
            ASSERT_EQ(rf.wait_for(5s), std::future_status::ready);
            const auto rr = rf.get();
            EXPECT_FALSE(rr.ok);
            EXPECT_EQ(rr.text, c.text);
        }

        // Main-thread work runs in order, at once when already on it.
        std::vector<int> order;
        shell.run_on_main_sync([&] {
            order.push_back(1);
            // Called on the main thread, this runs at once, between 1 and 3. If it were queued,
            // the order would be 1, 3, 2.
            shell.run_on_main([&] { order.push_back(2); });
            order.push_back(3);
        });
        EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
        // An exception in the work is passed to the thread that waits for it and does not end the
        // main loop.
        EXPECT_THROW(shell.run_on_main_sync([] { throw std::runtime_error("x"); }), std::runtime_error);
        EXPECT_EQ(global_runtime(), &shell.runtime());
    }
    EXPECT_EQ(global_runtime(), nullptr);
    std::filesystem::remove_all(dir);
}

// A page message is outside input: the capped strict reader decides, and a
// refused message leaves the request untouched.
TEST(PageMessage, ReadWithTheCappedStrictReader) {
    // Builds arrays nested to the given depth inside the arguments. The two objects around them
    // add two more levels.
    const auto nested = [](std::size_t depth) {
        return R"({"cmd":"api_place_order","args":{"params":)" + std::string(depth, '[') + std::string(depth, ']') +
               "}}";
    };
    struct Case {
        std::string text;
        std::string command;  // empty: refused
        std::string args;     // the arguments read, as JSON
    };
    // Missing or null args read as an empty object. 500 nested arrays pass and 600 do not, so the
    // cap lies between. Text after the object is refused, whether a second object or bytes behind
    // a NUL, and so is 1e999, which is too large for a double.
    const std::vector<Case> cases = {
        {R"({"cmd":"greet","args":{"name":"x"}})", "greet", R"({"name":"x"})"},
        {R"({"cmd":"greet"})", "greet", "{}"},
        {R"({"cmd":"greet","args":null})", "greet", "{}"},
        {nested(500), "api_place_order", R"({"params":)" + std::string(500, '[') + std::string(500, ']') + "}"},
        {nested(20'000), "", ""},
        {nested(600), "", ""},
        {"", "", ""},
        {R"(["greet"])", "", ""},
        {R"({"cmd":7})", "", ""},
        {R"({"args":{}})", "", ""},
        {R"({"cmd":"greet"} {"cmd":"reset_all"})", "", ""},
        {std::string(R"({"cmd":"greet"})") + '\0' + "x", "", ""},
        {R"({"cmd":"greet","args":{"n":1e999}})", "", ""},
    };
    for (const auto& c : cases) {
        InvokeRequest req;
        // A marker value: if it is still there after a refusal, the reader did not fill in part of
        // the request before it failed.
        req.command = "before";
        const Status st = read_page_message(c.text, req);
        const std::string label = c.text.substr(0, 60);
        if (c.command.empty()) {
            ASSERT_FALSE(st) << label;
            EXPECT_EQ(st.error(), "petición no válida");
            EXPECT_EQ(req.command, "before") << label;
            EXPECT_EQ(req.args, json::object()) << label;
        } else {
            ASSERT_TRUE(st) << label << ": " << st.error();
            EXPECT_EQ(req.command, c.command);
            EXPECT_EQ(req.args.dump(), c.args) << label;
        }
    }
}

// The page's requests pass a gate before they are read: a message over the
// size cap is refused, and past the cap on unanswered requests the next one is
// refused at once, until an answer (or a reply dropped unanswered) frees a
// place. Driven as the window does: admit, then hand the gated reply to the
// bridge, whose "later" command holds it without answering.
TEST_F(BridgeTest, PageRequestGateCapsSizeAndUnansweredRequests) {
    constexpr std::size_t kSize = 1000;
    constexpr std::size_t kPending = 3;
    PageRequestGate gate(kSize, kPending);
    // The replies point into the Answers, so each one is allocated by itself; stored directly in
    // the vector, they would move when it grows.
    std::vector<std::unique_ptr<Answer>> answers;

    enum class Step { send, answer_first, drop_held };
    struct Case {
        std::string label;
        Step step;
        std::size_t size;
        std::string refusal;  // empty: admitted and held by the command
        std::size_t pending_after;
    };
    // The rows are one sequence on one gate, so each count builds on the row before. The size is
    // only a number given to the gate, which lets a row claim 2 to the power of 40 without
    // building such a message. Exactly kSize is still admitted.
    const std::vector<Case> cases = {
        {"en el límite de tamaño", Step::send, kSize, "", 1},
        {"un carácter de más", Step::send, kSize + 1, "petición demasiado grande", 1},
        {"lejos del límite", Step::send, std::size_t{1} << 40, "petición demasiado grande", 1},
        {"segunda abierta", Step::send, 10, "", 2},
        {"tercera abierta", Step::send, 0, "", 3},
        {"una de más", Step::send, 10, "demasiadas peticiones pendientes", 3},
        {"se responde una", Step::answer_first, 0, "", 2},
        {"cabe otra", Step::send, 10, "", 3},
        {"de nuevo lleno", Step::send, 10, "demasiadas peticiones pendientes", 3},
        {"respuestas soltadas sin responder", Step::drop_held, 0, "", 0},
        {"vuelve a admitir", Step::send, kSize, "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        switch (c.step) {
        case Step::send: {
            answers.push_back(std::make_unique<Answer>());
            Answer& a = *answers.back();
            // On success the gate gives back a reply that also holds the place. This one must go
            // to the bridge, since answering the original would not free the place.
            auto admitted = gate.admit(c.size, a.reply());
            if (!c.refusal.empty()) {
                ASSERT_FALSE(admitted);
                EXPECT_EQ(admitted.error(), c.refusal);
                EXPECT_EQ(a.calls(), 0);  // the caller answers the page with the text
            } else {
                ASSERT_TRUE(admitted) << admitted.error();
                const std::size_t held = pending_.size();
                bridge_.invoke(request("later"), std::move(*admitted));
                ASSERT_EQ(pending_.size(), held + 1);
                EXPECT_EQ(a.calls(), 0);
            }
            break;
        }
        case Step::answer_first:
            // The command keeps its copy of the reply after answering: the
            // answer alone frees the place.
            pending_.front().resolve("1");
            EXPECT_EQ(answers.front()->text, "1");
            break;
        case Step::drop_held:
            // Four replies are held by now: the answered one and three open ones. Dropping them
            // lowers the count from 3 to 0, so the answered reply does not give its place back a
            // second time.
            pending_.clear();
            break;
        }
        EXPECT_EQ(gate.pending(), c.pending_after);
    }
}

}  // namespace
}  // namespace halvorix::shell
