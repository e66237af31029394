// The public market stream's task: connection and back-off, the channel
// registry and its replay, the session loop, and the pushes turned into
// events and live prices.
//
// The session loop reads ONE inbox. Every source feeds it from a coroutine
// of its own: the command queue and the snapshot results (one pump each for
// the life of the task), the connection's frames and the ping interval (one
// pump each per connection, their items tagged with the connection's
// number so that what a finished connection left behind is dropped), and the
// wake-up for order books held back by the "ws:depth" throttle (at most one
// sleeper at a time). The socket is read only by its pump and that read is
// never cancelled.

#include "quon/ws_public/public_ws.hpp"

#include "build_config.hpp"
#include "common/json_reader.hpp"
#include "common/text.hpp"
#include "quon/depth_book/depth_book.hpp"
#include "quon/net/stream_pace.hpp"
#include "quon/net/stream_text.hpp"
#include "quon/net/ws_client.hpp"
#include "quon/rest/market.hpp"
#include "quon/ws_public/price_bus.hpp"
#include "quon/ws_public/push_decode.hpp"
#include "shell/clock.hpp"
#include "shell/log.hpp"
#include "shell/runtime/runtime.hpp"
#include "shell/runtime/select.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <unordered_set>
#include <variant>
#include <vector>

namespace halvorix::quon::ws_public {

namespace asio = boost::asio;
using net::WsFrame;
using net::WsFrameKind;

namespace {

constexpr std::string_view kTarget = kPublicWsLogTarget;

// --- the stream's address ---

std::mutex& url_mutex() {
    static std::mutex m;
    return m;
}
std::string& url_override() {
    static std::string url;
    return url;
}

// --- registry ---

struct SubscriptionHash {
    std::size_t operator()(const Subscription& s) const noexcept {
        std::size_t h = std::hash<std::string>{}(s.symbol);
        h ^= static_cast<std::size_t>(s.kind) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        const std::size_t hi = s.interval ? std::hash<std::string>{}(*s.interval) + 1 : 0;
        h ^= hi + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        return h;
    }
};

struct Registry {
    std::mutex mu;
    std::unordered_set<Subscription, SubscriptionHash> entries;
};

// --- status ---

std::mutex& status_mutex() {
    static std::mutex m;
    return m;
}
std::string& status_text() {
    static std::string s = "disconnected";
    return s;
}

void set_public_status(const shell::AppHandle& app, std::string_view status) {
    {
        std::lock_guard lock(status_mutex());
        status_text() = status == "connected" ? "connected" : status == "reconnecting" ? "reconnecting" : "disconnected";
    }
    // The shell hears it first, so whoever sees the event finds it told.
    app.stream_live(status == "connected");
    nlohmann::ordered_json payload;
    payload["public"] = status;
    auto emitted = app.emit_raw("ws:status", json::dump_compact(payload));
    if (!emitted) log::warn(kTarget, "no se pudo emitir {}: {}", "ws:status", emitted.error());
}

// --- the process-wide command queue ---

std::mutex& sender_mutex() {
    static std::mutex m;
    return m;
}
std::optional<shell::Sender<PublicWsCommand>>& public_ws_sender() {
    static std::optional<shell::Sender<PublicWsCommand>> s;
    return s;
}

// --- order books ---
// The set of books lives across connections; snapshot fetches run as tasks
// of their own and hand their results back through the snapshot queue, so
// the books are only ever touched by the stream's task.

using depth_book::DepthBookSet;

struct BookSnapshotResult {
    std::string symbol;
    Result<records::DepthSnapshot> result = err("sin snapshot");
};

void on_depth_command(DepthBookSet& books, PublicWsAction action, const std::string& symbol) {
    if (action == PublicWsAction::subscribe)
        books.add(symbol);
    else
        books.remove(symbol);
}

void handle_snapshot_result(const shell::AppHandle& app, DepthBookSet& books, BookSnapshotResult r) {
    auto step = books.on_snapshot(r.symbol, std::move(r.result), shell::clock().now());
    if (step.payload) depth_book::emit_depth_event(app, std::move(*step.payload));
}

asio::awaitable<void> fetch_book_snapshot(std::string symbol, shell::Sender<BookSnapshotResult> tx) {
    co_await shell::sleep_for(depth_book::kSnapshotFetchDelay);
    auto snapshot = co_await rest::get_depth_snapshot(symbol, depth_book::kSnapshotLimit);
    BookSnapshotResult result{std::move(symbol), std::move(snapshot)};
    if (!tx.send(std::move(result)))
        log::debug(depth_book::kStreamLogTarget, "el gestor del WS público ya no escucha snapshots de libro");
}

void request_book_snapshots(const shell::AppHandle& app, DepthBookSet& books,
                            const shell::Sender<BookSnapshotResult>& tx) {
    for (auto& symbol : books.take_snapshot_requests(shell::clock().now()))
        app.runtime().spawn("depth_snapshot", fetch_book_snapshot(std::move(symbol), tx));
}

// Reused between pushes so that an increment costs no allocation once warm.
struct DepthScratch {
    std::vector<depth_book::PriceLevelView> bids;
    std::vector<depth_book::PriceLevelView> asks;
};

void handle_depth_push(const shell::AppHandle& app, DepthBookSet& books, std::string_view symbol,
                       const PublicAggreDepthsV3Api& push) {
    static thread_local DepthScratch scratch;
    scratch.bids.clear();
    scratch.asks.clear();
    for (const auto& level : push.bids()) scratch.bids.push_back({level.price(), level.quantity()});
    for (const auto& level : push.asks()) scratch.asks.push_back({level.price(), level.quantity()});
    depth_book::DepthUpdateView view;
    view.bids = scratch.bids;
    view.asks = scratch.asks;
    view.from_version = depth_book::parse_version_text(push.from_version());
    view.to_version = depth_book::parse_version_text(push.to_version());
    view.time = push.last_order_create_time();
    // A pair without a book is passed over; a gap is logged by the book set.
    auto step = books.on_increment(symbol, view, shell::clock().now());
    if (step.payload) depth_book::emit_depth_event(app, std::move(*step.payload));
}

// --- the inbox ---

struct CommandItem {
    PublicWsCommand command;
};
struct CommandsClosed {};
struct FrameItem {
    std::uint64_t connection;
    WsFrame frame;
};
struct PingItem {
    std::uint64_t connection;
};
struct SnapshotItem {
    BookSnapshotResult result;
};
struct SilenceItem {
    std::uint64_t connection;
};
// A held-back order book may be due (from the DepthWake sleeper `wake`).
struct DepthDueItem {
    std::uint64_t wake;
};
using InboxItem =
    std::variant<CommandItem, CommandsClosed, FrameItem, PingItem, SnapshotItem, SilenceItem, DepthDueItem>;

// Items a pump passes on before letting the other coroutines run.
constexpr int kPumpBudget = 8;

asio::awaitable<void> yield_now() {
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
}

asio::awaitable<void> command_pump(shell::Receiver<PublicWsCommand> commands, shell::Sender<InboxItem> inbox) {
    for (int n = 1;; ++n) {
        std::optional<PublicWsCommand> cmd = co_await commands.recv();
        if (!cmd) {
            inbox.send(CommandsClosed{});
            co_return;
        }
        if (!inbox.send(CommandItem{std::move(*cmd)})) co_return;
        if (n % kPumpBudget == 0) co_await yield_now();
    }
}

asio::awaitable<void> frame_pump(std::shared_ptr<net::WsConnection> conn, std::uint64_t connection,
                                 std::shared_ptr<net::ConnectionPace> pace, shell::Sender<InboxItem> inbox) {
    for (int n = 1;; ++n) {
        WsFrame frame = co_await conn->read();
        pace->saw_frame(shell::clock().now());
        const bool last = frame.kind == WsFrameKind::End || frame.kind == WsFrameKind::Error;
        if (!inbox.send(FrameItem{connection, std::move(frame)})) co_return;
        if (last) co_return;
        if (n % kPumpBudget == 0) co_await yield_now();
    }
}

struct PumpDone {
    void operator()(std::exception_ptr e) const noexcept {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const boost::system::system_error& ex) {
            if (ex.code() != asio::error::operation_aborted) log::error(kTarget, "fallo interno del WS público: {}", ex.what());
        } catch (const std::exception& ex) {
            log::error(kTarget, "fallo interno del WS público: {}", ex.what());
        } catch (...) {
            log::error(kTarget, "fallo interno del WS público");
        }
    }
};

// --- the wake-up for held-back order books ---
// One sleeper on the clock seam at a time, armed for the earliest instant a
// book held back by the throttle falls due; it then puts a DepthDueItem into
// the inbox. The loop arms it and replaces it by an earlier one when needed.
// The sleeper runs on a strand outside the task's gate, and its cancellation
// is posted there: a job sent through a cancelled task's own executor is
// dropped, and the sleep must end when the task stops, however it stops.

struct WakeState {
    boost::asio::cancellation_signal signal;
    bool live = true;  // false once the sleeper's frame is gone (its strand only)
};

asio::awaitable<void> sleep_then_wake(std::shared_ptr<WakeState> state, shell::SteadyTime at, std::uint64_t wake,
                                      shell::Sender<InboxItem> inbox) {
    struct Gone {
        WakeState& state;
        ~Gone() { state.live = false; }
    } gone{*state};
    auto clock = shell::clock_ptr();
    co_await clock->sleep_until(at);
    inbox.send(DepthDueItem{wake});
}

// Completion of a sleeper: keeps the signal its cancellation slot lives in
// until the sleeper is over; a cancelled sleep is the normal way out.
struct WakeDone {
    std::shared_ptr<WakeState> state;
    void operator()(std::exception_ptr e) const noexcept { PumpDone{}(e); }
};

class DepthWake {
public:
    DepthWake() = default;
    DepthWake(const DepthWake&) = delete;
    DepthWake& operator=(const DepthWake&) = delete;
    // The sleep ends with its owner: the task returning or being cancelled.
    ~DepthWake() { cancel(); }

    // Makes sure a wake-up comes at `at` or earlier: nothing to do when the
    // armed one is not later; otherwise it is replaced.
    void arm(const asio::any_io_executor& task_ex, shell::SteadyTime at, const shell::Sender<InboxItem>& inbox) {
        if (at_ && *at_ <= at) return;
        cancel();
        if (!strand_) strand_.emplace(asio::make_strand(shell::ungated_executor(task_ex)));
        state_ = std::make_shared<WakeState>();
        at_ = at;
        ++wake_;
        asio::co_spawn(*strand_, sleep_then_wake(state_, at, wake_, inbox),
                       asio::bind_cancellation_slot(state_->signal.slot(), WakeDone{state_}));
    }
    // The armed sleeper's item came in: it is over. False for an item of a
    // sleeper that was replaced since.
    bool fired(std::uint64_t wake) {
        if (wake != wake_ || !at_) return false;
        at_.reset();
        state_.reset();
        return true;
    }

private:
    void cancel() {
        if (state_) {
            asio::post(*strand_, [state = std::move(state_)] {
                if (state->live) state->signal.emit(asio::cancellation_type::terminal);
            });
        }
        state_.reset();
        at_.reset();
    }

    std::optional<asio::strand<asio::any_io_executor>> strand_;
    std::shared_ptr<WakeState> state_;
    std::optional<shell::SteadyTime> at_;
    std::uint64_t wake_ = 0;
};

// --- frames ---

std::int64_t saturating_ms(std::int64_t seconds) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    if (seconds > max / 1000) return max;
    if (seconds < min / 1000) return min;
    return seconds * 1000;
}

void emit_logged(const shell::AppHandle& app, std::string_view event, std::string payload) {
    auto emitted = app.emit_raw(event, std::move(payload));
    if (!emitted) log::warn(kTarget, "no se pudo emitir {}: {}", event, emitted.error());
}

void handle_text_frame(const std::string& text) {
    auto read = net::stream_text_message(text);
    if (!read) {
        log::warn(kTarget, "mensaje de texto no JSON del WS público: {}", read.error());
        return;
    }
    const std::string& msg = *read;
    switch (net::classify_stream_text(msg)) {
        case net::StreamTextKind::Refused: log::warn(kTarget, "Quon rechazó parte de la suscripción: {}", msg); break;
        case net::StreamTextKind::Empty: break;
        case net::StreamTextKind::Pong:
            if (log::enabled(log::Level::Trace)) log::write(log::Level::Trace, kTarget, "WS público: PONG");
            break;
        case net::StreamTextKind::Other: log::debug(kTarget, "WS público: {}", msg); break;
    }
}

void handle_public_frame(const shell::AppHandle& app, PushDecoder& decoder, std::string_view payload,
                         DepthBookSet& books) {
    auto decoded = decoder.decode(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    if (!decoded) {
        log::warn(kTarget, "no se pudo decodificar el protobuf del WS público: {}", decoded.error());
        return;
    }
    const PushDataV3ApiWrapper& push = *decoded.value();
    static const std::string no_symbol;
    const std::string& symbol = push.has_symbol() ? push.symbol() : no_symbol;

    switch (push.body_case()) {
        case PushDataV3ApiWrapper::kPublicSpotKline: {
            const auto now_s = shell::clock().wall_ms() / 1000;
            emit_logged(app, "ws:kline", json::dump_compact(records::to_json(kline_from_push(symbol, push.public_spot_kline(), now_s))));
            break;
        }
        case PushDataV3ApiWrapper::kPublicAggreDepths:
            handle_depth_push(app, books, symbol, push.public_aggre_depths());
            break;
        case PushDataV3ApiWrapper::kPublicAggreDeals:
            for (const auto& item : push.public_aggre_deals().deals())
                emit_logged(app, "ws:trade", public_trade_json(symbol, item));
            break;
        case PushDataV3ApiWrapper::kPublicAggreBookTicker: {
            const auto& ticker = push.public_aggre_book_ticker();
            emit_logged(app, "ws:book_ticker", book_ticker_json(symbol, ticker));
            publish_book_ticker_prices(symbol, ticker.bid_price(), ticker.ask_price());
            break;
        }
        default:
            log::debug(kTarget, "frame del WS público sin eventos gestionados");
            break;
    }
}

// --- one connection ---

struct TaskState {
    shell::AppHandle app;
    std::shared_ptr<Registry> registry;
    shell::Receiver<InboxItem> inbox;
    shell::Sender<InboxItem> inbox_tx;
    shell::Sender<BookSnapshotResult> snapshots_tx;
    DepthBookSet books;
    PushDecoder decoder;
    std::shared_ptr<std::atomic<std::uint64_t>> connection = std::make_shared<std::atomic<std::uint64_t>>(0);
    // Its sleeper is cancelled when the task state goes, however the task ends.
    DepthWake depth_wake;
};

// Emits the held-back books that are due.
void emit_held_books(TaskState& st) {
    for (auto& [symbol, payload] : st.books.take_held_payloads(shell::clock().now()))
        depth_book::emit_depth_event(st.app, std::move(payload));
}

void arm_depth_wake(TaskState& st, const asio::any_io_executor& ex) {
    if (const auto due = st.books.held_due()) st.depth_wake.arm(ex, *due, st.inbox_tx);
}

asio::awaitable<Status> send_subscription_message(std::shared_ptr<net::WsConnection> conn, std::string method,
                                                  std::vector<std::string> channels) {
    nlohmann::ordered_json message;
    message["method"] = method;
    message["params"] = channels;
    Status sent = co_await conn->send_text(json::dump_compact(message));
    co_return sent;
}

// One command; an error text ends the connection's work.
asio::awaitable<Status> handle_command(TaskState& st, std::shared_ptr<net::WsConnection> conn, PublicWsCommand cmd) {
    const bool subscribe = cmd.action == PublicWsAction::subscribe;
    const std::string method = subscribe ? "SUBSCRIPTION" : "UNSUBSCRIPTION";
    std::string channel = topic_for(cmd.subscription);
    {
        std::lock_guard lock(st.registry->mu);
        auto& entries = st.registry->entries;
        if (!subscribe) {
            if (entries.erase(cmd.subscription) == 0) co_return Status{};
        } else {
            if (entries.contains(cmd.subscription)) co_return Status{};
            if (entries.size() >= kMaxPublicSubscriptions) {
                log::warn(kTarget, "límite de {} suscripciones alcanzado; se ignora {}", kMaxPublicSubscriptions, channel);
                co_return Status{};
            }
            entries.insert(cmd.subscription);
        }
    }
    if (cmd.subscription.kind == SubscriptionKind::depth) on_depth_command(st.books, cmd.action, cmd.subscription.symbol);
    log::info(kTarget, "WS público: {} {}", method, channel);
    std::vector<std::string> channels{std::move(channel)};
    Status sent = co_await send_subscription_message(conn, method, std::move(channels));
    co_return sent;
}

asio::awaitable<Status> run_public_session(TaskState& st, std::shared_ptr<net::WsConnection> conn) {
    const std::uint64_t id = st.connection->fetch_add(1) + 1;
    auto pace = std::make_shared<net::ConnectionPace>(shell::clock().now());
    struct EndPace {
        std::shared_ptr<net::ConnectionPace> pace;
        ~EndPace() { pace->end(); }
    } end_pace{pace};
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, frame_pump(conn, id, pace, st.inbox_tx), PumpDone{});

    std::vector<std::string> replay;
    {
        std::lock_guard lock(st.registry->mu);
        replay.reserve(st.registry->entries.size());
        for (const auto& s : st.registry->entries) replay.push_back(topic_for(s));
    }
    if (!replay.empty()) {
        Status sent = co_await send_subscription_message(conn, "SUBSCRIPTION", std::move(replay));
        if (!sent) co_return sent;
    }

    // The PING period and the silence watch count from the replay.
    pace->saw_frame(shell::clock().now());
    auto deliver = [inbox = st.inbox_tx, id](net::PaceEvent e) {
        return e == net::PaceEvent::Ping ? inbox.send(PingItem{id}) : inbox.send(SilenceItem{id});
    };
    asio::co_spawn(ex, net::pace_connection(pace, kPublicPingPeriod, deliver), PumpDone{});

    for (;;) {
        std::optional<InboxItem> item = co_await st.inbox.recv();
        if (!item) co_return Status{};  // cannot happen: the task holds a sender
        bool after_work = true;
        if (auto* c = std::get_if<CommandItem>(&*item)) {
            Status handled = co_await handle_command(st, conn, std::move(c->command));
            if (!handled) co_return handled;
        } else if (std::holds_alternative<CommandsClosed>(*item)) {
            co_return Status{};
        } else if (auto* f = std::get_if<FrameItem>(&*item)) {
            if (f->connection != id) continue;  // left over from an earlier connection
            WsFrame& frame = f->frame;
            switch (frame.kind) {
                case WsFrameKind::Text: handle_text_frame(frame.data); break;
                case WsFrameKind::Binary:
                    handle_public_frame(st.app, st.decoder, frame.data, st.books);
                    st.decoder.trim();
                    break;
                case WsFrameKind::Ping: {
                    Status sent = co_await conn->send_pong(std::move(frame.data));
                    if (!sent) co_return sent;
                    break;
                }
                case WsFrameKind::Error: co_return err(std::move(frame.data));
                case WsFrameKind::End: co_return err("el stream terminó");
                case WsFrameKind::Pong:
                case WsFrameKind::Close: break;
            }
        } else if (auto* p = std::get_if<PingItem>(&*item)) {
            if (p->connection != id) continue;
            after_work = false;
            Status sent = co_await conn->send_text(R"({"method":"PING"})");
            if (!sent) co_return sent;
        } else if (auto* r = std::get_if<SnapshotItem>(&*item)) {
            handle_snapshot_result(st.app, st.books, std::move(r->result));
        } else if (auto* q = std::get_if<SilenceItem>(&*item)) {
            if (q->connection != id) continue;
            co_return err(net::silence_text(kPublicPingPeriod));
        } else if (auto* d = std::get_if<DepthDueItem>(&*item)) {
            after_work = false;
            if (st.depth_wake.fired(d->wake)) emit_held_books(st);
        }
        if (after_work) request_book_snapshots(st.app, st.books, st.snapshots_tx);
        arm_depth_wake(st, ex);
    }
}

// --- the task ---

asio::awaitable<void> run_public_ws(shell::AppHandle app, shell::Receiver<PublicWsCommand> commands,
                                    std::shared_ptr<Registry> registry) {
    auto ex = co_await asio::this_coro::executor;
    TaskState st;
    st.app = app;
    st.registry = std::move(registry);
    {
        auto inbox = shell::make_unbounded_queue<InboxItem>(ex);
        st.inbox = std::move(inbox.rx);
        st.inbox_tx = std::move(inbox.tx);
    }
    asio::co_spawn(ex, command_pump(std::move(commands), st.inbox_tx), PumpDone{});
    {
        auto snapshots = shell::make_unbounded_queue<BookSnapshotResult>(ex);
        st.snapshots_tx = std::move(snapshots.tx);
        co_await shell::forward(std::move(snapshots.rx), st.inbox_tx,
                                [](BookSnapshotResult r) { return InboxItem{SnapshotItem{std::move(r)}}; });
    }

    std::uint32_t failures = 0;
    for (;;) {
        const std::string url = ws_base_url();
        net::WsConnectResult connected = co_await net::WsConnection::connect(url, kPublicConnectTimeout);
        if (connected.connection) {
            failures = 0;
            log::info(kTarget, "WS público conectado a {}", url);
            set_public_status(app, "connected");
            auto conn = std::move(connected.connection);
            // Closes the socket however the session is left, also when the
            // task is cancelled in the middle of it.
            struct AbortOnExit {
                std::shared_ptr<net::WsConnection> conn;
                ~AbortOnExit() { conn->abort(); }
            } abort_on_exit{conn};
            Status ended = co_await run_public_session(st, conn);
            if (ended) co_return;
            log::warn(kTarget, "WS público desconectado: {}", ended.error());
            set_public_status(app, "disconnected");
        } else if (connected.timed_out) {
            log::warn(kTarget, "timeout ({}) conectando al WS público", fmt::format("{}s", kPublicConnectTimeout.count()));
        } else {
            log::warn(kTarget, "no se pudo conectar al WS público: {}", connected.error);
        }

        const std::uint32_t delay = std::min<std::uint32_t>(1u << std::min<std::uint32_t>(failures, 5), 30);
        log::info(kTarget, "reconectando el WS público en {}s", delay);
        set_public_status(app, "reconnecting");
        co_await shell::sleep_for(std::chrono::seconds(delay));
        if (failures != std::numeric_limits<std::uint32_t>::max()) ++failures;
    }
}

PublicWsInstance start_task(const shell::AppHandle& app, shell::QueuePair<PublicWsCommand> queue) {
    auto registry = std::make_shared<Registry>();
    auto task = app.runtime().spawn("public_ws", run_public_ws(app, std::move(queue.rx), std::move(registry)));
    return PublicWsInstance{std::move(queue.tx), std::move(task)};
}

}  // namespace

// --- public interface ---

std::string ws_base_url() {
    std::lock_guard lock(url_mutex());
    return url_override().empty() ? std::string(build::ws_base_url) : url_override();
}

void set_ws_base_url_for_testing(std::string url) {
    std::lock_guard lock(url_mutex());
    url_override() = std::move(url);
}

std::string public_ws_status() {
    std::lock_guard lock(status_mutex());
    return status_text();
}

std::string topic_for(const Subscription& s) {
    switch (s.kind) {
        case SubscriptionKind::book_ticker: return fmt::format("q.book_ticker@100ms@{}", s.symbol);
        case SubscriptionKind::depth: return fmt::format("q.depth@100ms@{}", s.symbol);
        case SubscriptionKind::kline: return fmt::format("q.kline@{}@{}", s.symbol, s.interval.value_or("Min1"));
        case SubscriptionKind::trades: return fmt::format("q.trades@100ms@{}", s.symbol);
    }
    return {};
}

Status spawn_public_ws(const shell::AppHandle& app) {
    auto queue = shell::make_unbounded_queue<PublicWsCommand>();
    {
        std::lock_guard lock(sender_mutex());
        if (public_ws_sender()) return err("spawn_public_ws ya fue invocado");
        public_ws_sender() = queue.tx;
    }
    start_task(app, std::move(queue));
    return {};
}

Status send_public_command(PublicWsCommand cmd) {
    std::lock_guard lock(sender_mutex());
    if (!public_ws_sender()) return err("El WebSocket público todavía no está inicializado");
    if (!public_ws_sender()->send(std::move(cmd))) return err("El task del WebSocket público no está activo");
    return {};
}

PublicWsInstance start_public_ws_instance(const shell::AppHandle& app) {
    return start_task(app, shell::make_unbounded_queue<PublicWsCommand>());
}

std::string book_ticker_json(std::string_view symbol, const PublicAggreBookTickerV3Api& push) {
    nlohmann::ordered_json j;
    j["symbol"] = symbol;
    j["bidPrice"] = push.bid_price();
    j["bidQuantity"] = push.bid_quantity();
    j["askPrice"] = push.ask_price();
    j["askQuantity"] = push.ask_quantity();
    j["version"] = push.version();
    j["lastOrderCreateTime"] = static_cast<std::int64_t>(push.last_order_create_time());
    return json::dump_compact(j);
}

std::string public_trade_json(std::string_view symbol, const PublicAggreDealsV3ApiItem& item) {
    nlohmann::ordered_json j;
    j["symbol"] = symbol;
    j["price"] = item.price();
    j["qty"] = item.quantity();
    j["time"] = static_cast<std::int64_t>(item.time());
    j["tradeType"] = static_cast<std::uint8_t>(std::clamp<std::int32_t>(item.trade_type(), 0, 255));
    j["tradeId"] = item.trade_id();
    return json::dump_compact(j);
}

records::Kline kline_from_push(std::string_view symbol, const PublicSpotKlineV3Api& push, std::int64_t now_unix_s) {
    records::Kline k;
    k.symbol = std::string(symbol);
    k.interval = push.interval();
    k.openTime = saturating_ms(push.window_start());
    k.open = push.opening_price();
    k.high = push.highest_price();
    k.low = push.lowest_price();
    k.close = push.closing_price();
    k.volume = push.volume();
    k.isClosed = now_unix_s >= push.window_end();
    return k;
}

}  // namespace halvorix::quon::ws_public
