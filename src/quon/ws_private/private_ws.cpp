// The private user stream's task: listen keys, connection and back-off, the
// session loop, and the pushes turned into events.
//
// The task reads ONE inbox. Every source feeds it from a coroutine of its
// own: the stop signal (one pump for the life of the task), the connection's
// frames, the PING interval and the keep-alive interval (one pump each per
// connection, their items tagged with the connection's number so that what
// an ended connection left behind is dropped) and the back-off timer (one
// per wait, tagged likewise). The socket is read only by its pump and that
// read is never cancelled; a connection is aborted when its session ends,
// also when the task is cancelled, which ends its pump.

#include "quon/ws_private/private_ws.hpp"

#include "common/json_reader.hpp"
#include "quon/net/stream_pace.hpp"
#include "quon/net/stream_text.hpp"
#include "quon/net/ws_client.hpp"
#include "quon/rest/rest_common.hpp"
#include "quon/ws_public/public_ws.hpp"
#include "quon/ws_public/push_decode.hpp"
#include "rate_limit/rate_limit.hpp"
#include "shell/clock.hpp"
#include "shell/log.hpp"
#include "shell/runtime/interval.hpp"
#include "shell/runtime/queue.hpp"
#include "shell/runtime/runtime.hpp"
#include "shell/runtime/task.hpp"
#include "shell/runtime/watch.hpp"
#include "store/credential_store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

namespace halvorix::quon::ws_private {

namespace asio = boost::asio;
using net::HttpMethod;
using net::WsFrame;
using net::WsFrameKind;
using shell::SteadyClock;
using store::ApiCredentials;
using store::SealedCredentials;

namespace {

constexpr std::string_view kTarget = kPrivateWsLogTarget;
// The subscription message lists these in this order, and private_event_from_push has one case for
// each kind of push they bring: orders, deals and account.
constexpr std::array<std::string_view, 3> kPrivateChannels = {"q.private.orders", "q.private.deals",
                                                               "q.private.account"};
constexpr std::string_view kNoKeyAnswer = "respuesta sin listenKey";
constexpr std::string_view kStreamEnded = "el stream terminó";

// --- process-wide state: three cells, each behind its own mutex ---

std::mutex& status_mutex() {
    static std::mutex m;
    return m;
}
std::string& status_cell() {
    // Starts as "no_credentials", which is also the text set_private_status stores for a status it
    // does not know, so a reader gets a defined value before any task has run.
    static std::string s = "no_credentials";
    return s;
}

// Held together so that stop_private_ws can signal and cancel the same task. Destroying the entry
// releases the sending side, which stop_pump turns into a stop too.
struct TaskEntry {
    shell::WatchSender stop;
    shell::TaskHandle task;
};
std::mutex& task_mutex() {
    static std::mutex m;
    return m;
}
// The task and key cells are never destroyed: a task or key still held when
// the process exits refers to the runtime, which is gone by the time static
// objects are destroyed.
std::optional<TaskEntry>& task_cell() {
    static auto* e = new std::optional<TaskEntry>;
    return *e;
}

// The listen key last obtained, with the pair that obtained it (sealed: see
// store::SealedCredentials) and the application whose runtime closes it.
struct KeyEntry {
    std::string key;
    SealedCredentials credentials;
    shell::AppHandle app;
};
std::mutex& key_mutex() {
    static std::mutex m;
    return m;
}
// Holds one key at most, and a newer key replaces the older one. It lives outside the task's state
// because the key is closed after the task has been cancelled.
std::optional<KeyEntry>& key_cell() {
    static auto* e = new std::optional<KeyEntry>;
    return *e;
}

std::mutex& suppress_mutex() {
    static std::mutex m;
    return m;
}
// A shared pointer lets a reader keep the function alive after it leaves the lock, even if another
// thread installs a new one in the meantime.
std::shared_ptr<const std::function<bool()>>& suppress_cell() {
    static std::shared_ptr<const std::function<bool()>> f;
    return f;
}

// Copies the pointer under the lock and calls the function after releasing it, so a callback that
// itself calls set_private_events_suppressed does not deadlock. No function installed means not
// suppressed.
bool events_suppressed() {
    std::shared_ptr<const std::function<bool()>> f;
    {
        std::lock_guard lock(suppress_mutex());
        f = suppress_cell();
    }
    return f && *f && (*f)();
}

void remember_listen_key(const shell::AppHandle& app, const std::string& key, const SealedCredentials& credentials) {
    // The entry is built before the lock is taken, so the copying of strings and credentials does
    // not hold up stop_private_ws.
    KeyEntry entry{key, credentials, app};
    std::lock_guard lock(key_mutex());
    key_cell() = std::move(entry);
}

// --- texts that must not carry the listen key ---

void erase_all(std::string& text, std::string_view needle) {
    // An empty needle would match at every position and erase nothing, so the loop below would
    // never end. keep_alive and close_listen_key do pass an empty address through without_key.
    if (needle.empty()) return;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos))
        text.erase(pos, needle.size());
}

// Removes the stream address, its query and the key itself from a text.
std::string without_key(std::string text, std::string_view url, std::string_view key) {
    // Longest first: if the key were erased first, the address would no longer match and its
    // remains would stay in the text. With url "u?listenKey=abc1", the text "u?listenKey=abc1:
    // refused" becomes ": refused", and a text quoting only "?listenKey=abc1" loses that part in
    // the next step.
    erase_all(text, url);
    if (const auto q = url.find('?'); q != std::string_view::npos) erase_all(text, url.substr(q));
    erase_all(text, key);
    return text;
}

// --- the inbox ---

struct StopItem {
    bool value = false;
    bool released = false;  // the sending side is gone: a stop as well
};
// The connection number is compared with the running session's own, so a frame still queued from
// an ended connection is skipped instead of being handled or ending the new session.
struct FrameItem {
    std::uint64_t connection;
    WsFrame frame;
};
struct PingItem {
    std::uint64_t connection;
};
struct KeepAliveItem {
    std::uint64_t connection;
};
// Carries the number of the wait that started the timer; sleep_or_stop accepts only its own
// number, so a timer left over from an earlier wait cannot cut a later one short.
struct WakeItem {
    std::uint64_t sleep;
};
struct SilenceItem {
    std::uint64_t connection;
};
using InboxItem = std::variant<StopItem, FrameItem, PingItem, KeepAliveItem, WakeItem, SilenceItem>;

// A signal that changed to false, with its sender still there, is not a stop; the loops that read
// the inbox pass over it.
bool is_stop(const InboxItem& item) {
    const auto* s = std::get_if<StopItem>(&item);
    return s && (s->value || s->released);
}

constexpr int kPumpBudget = 8;

// Posting to the executor and awaiting it puts this coroutine behind the work already queued
// there, so other coroutines get a turn.
asio::awaitable<void> yield_now() {
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
}

// Lives as long as the task's signal and inbox do: it ends when the sending side is gone, after
// reporting that as a stop, or when the inbox no longer accepts items. It works on its own copy of
// the receiver; the task keeps another for the check at the start of each cycle.
asio::awaitable<void> stop_pump(shell::WatchReceiver stop, shell::Sender<InboxItem> inbox) {
    for (;;) {
        const bool changed = co_await stop.changed();
        if (!changed) {
            inbox.send(StopItem{true, true});
            co_return;
        }
        if (!inbox.send(StopItem{stop.get(), false})) co_return;
    }
}

// The sole reader of the socket. It forwards every frame, the final End or Error included, and
// then returns, so the session learns of the end through the inbox like everything else. It shares
// ownership of the connection, which therefore outlives the session until the pending read
// returns.
asio::awaitable<void> frame_pump(std::shared_ptr<net::WsConnection> conn, std::uint64_t connection,
                                 std::shared_ptr<net::ConnectionPace> pace, shell::Sender<InboxItem> inbox) {
    for (int n = 1;; ++n) {
        WsFrame frame = co_await conn->read();
        // Noted at reading, not at handling, so a session that is busy awaiting a keep-alive does
        // not make a live connection look silent.
        pace->saw_frame(shell::clock().now());
        // Must be worked out before the frame is moved into the inbox on the next line.
        const bool last = frame.kind == WsFrameKind::End || frame.kind == WsFrameKind::Error;
        if (!inbox.send(FrameItem{connection, std::move(frame)})) co_return;
        if (last) co_return;
        // Reads that complete at once could keep this loop running without a pause; after frames
        // 8, 16, 24 and so on it lets the session loop and the other pumps run.
        if (n % kPumpBudget == 0) co_await yield_now();
    }
}

// Ticks of an interval whose first tick was already taken, until the
// connection it belongs to has ended.
template <class Item>
asio::awaitable<void> tick_pump(shell::Interval interval, std::uint64_t connection,
                                std::shared_ptr<std::atomic<std::uint64_t>> current, shell::Sender<InboxItem> inbox) {
    for (;;) {
        co_await interval.tick();
        // Checked after the tick, so a pump of an ended connection may sleep until its next tick
        // but then leaves without sending. An item that slipped in just before the end is dropped
        // by its number.
        if (current->load() != connection) co_return;
        if (!inbox.send(Item{connection})) co_return;
    }
}

asio::awaitable<void> wake_pump(shell::SteadyTime deadline, std::uint64_t sleep, shell::Sender<InboxItem> inbox) {
    // The loop below looks at the clock again after each sleep, so a sleep that returns early does
    // not wake the waiter before the deadline.
    auto clock = shell::clock_ptr();
    while (clock->now() < deadline) co_await clock->sleep_until(deadline);
    inbox.send(WakeItem{sleep});
}

// Completion handler for the spawned pumps: it receives the exception a pump ended with, if there
// was one, and logs it so that it goes no further. An aborted operation is how cancelled
// asynchronous work normally ends and is not logged.
struct PumpDone {
    void operator()(std::exception_ptr e) const noexcept {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const boost::system::system_error& ex) {
            if (ex.code() != asio::error::operation_aborted) log::error(kTarget, "fallo interno del WS privado: {}", ex.what());
        } catch (const std::exception& ex) {
            log::error(kTarget, "fallo interno del WS privado: {}", ex.what());
        } catch (...) {
            log::error(kTarget, "fallo interno del WS privado");
        }
    }
};

// --- the task's own state ---

// The pair is kept sealed for the life of the task and opened only for the
// keep-alive and close requests it signs.
struct CachedKey {
    std::string key;
    SealedCredentials credentials;
    // Time at which keep_key stored the key; obtain_listen_key measures the reuse age from here. A
    // successful keep-alive does not move it.
    shell::SteadyTime obtained;
};

// Owned by run_private_ws and passed by reference to the steps it awaits. The spawned pumps get
// copies of the sender and of the shared counter instead, because they may outlive this object.
struct StreamState {
    shell::AppHandle app;
    shell::WatchReceiver stop;  // read at the start of every cycle
    shell::Receiver<InboxItem> inbox;
    shell::Sender<InboxItem> inbox_tx;
    // Goes up once when a session starts and once when it ends, so session numbers are odd: the
    // first session takes 1, its end makes it 2, the next takes 3. Between sessions the value
    // matches no connection, which is what stops the interval pumps.
    std::shared_ptr<std::atomic<std::uint64_t>> connection = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::uint64_t sleeps = 0;
    std::optional<CachedKey> cache;
    // Exponent of the back-off. It is set to zero by a successful connection and raised after each
    // completed wait.
    std::uint32_t failures = 0;
};

SteadyClock::duration backoff(std::uint32_t failures) {
    // Gives 1, 2, 4, 8, 16 seconds for 0 to 4 failures, then 30: from 5 on the shift yields 32,
    // which the outer limit cuts to 30. Limiting the exponent first keeps the shift within the
    // width of the type however large the count grows.
    return std::chrono::seconds(std::min<std::uint32_t>(1u << std::min<std::uint32_t>(failures, 5), 30));
}

// Waits `d` while watching the stop signal: true when a stop came first.
asio::awaitable<bool> sleep_or_stop(StreamState& st, SteadyClock::duration d) {
    const std::uint64_t id = ++st.sleeps;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, wake_pump(shell::clock().now() + d, id, st.inbox_tx), PumpDone{});
    for (;;) {
        std::optional<InboxItem> item = co_await st.inbox.recv();
        if (!item || is_stop(*item)) co_return true;
        if (const auto* w = std::get_if<WakeItem>(&*item); w && w->sleep == id) co_return false;
        // Anything else was left behind by an ended connection.
    }
}

// --- events ---

void emit_logged(const shell::AppHandle& app, std::string_view event, const nlohmann::ordered_json& payload) {
    // A failed emit is only logged: the event is lost, but the session goes on.
    auto emitted = app.emit_raw(event, json::dump_compact(payload));
    if (!emitted) log::warn(kTarget, "WS privado: no se pudo emitir {}: {}", event, emitted.error());
}

void handle_text_frame(const std::string& text) {
    auto read = net::stream_text_message(text);
    if (!read) {
        // The parse error may quote the received text, so it is redacted just like a well-formed
        // message.
        log::warn(kTarget, "WS privado: mensaje de texto no JSON: {}", rest::redact_listen_keys(read.error()));
        return;
    }
    // The exchange's own text may quote the listen key.
    const std::string msg = rest::redact_listen_keys(std::move(read).value());
    switch (net::classify_stream_text(msg)) {
        case net::StreamTextKind::Refused: log::warn(kTarget, "WS privado: Quon rechazó la suscripción: {}", msg); break;
        case net::StreamTextKind::Empty: break;
        case net::StreamTextKind::Pong:
            if (log::enabled(log::Level::Trace)) log::write(log::Level::Trace, kTarget, "WS privado: PONG");
            break;
        case net::StreamTextKind::Other: log::debug(kTarget, "WS privado: {}", msg); break;
    }
}

// Decodes the push, maps it to an event and emits it. A frame that cannot be decoded is logged and
// dropped without ending the session, and a push of another kind is dropped without a log line.
void handle_binary_frame(const shell::AppHandle& app, std::string_view payload) {
    auto decoded = ws_public::decode_push_frame(payload);
    if (!decoded) {
        log::warn(kTarget, "WS privado: {}", decoded.error());
        return;
    }
    std::optional<PrivateEvent> event = private_event_from_push(decoded.value());
    if (!event) return;
    // Asked for each event, so a change of the callback's answer takes effect at the next push. A
    // suppressed event is written to the debug log and not kept for later.
    if (events_suppressed()) {
        log::debug(kTarget, "WS privado: {} retenido, los eventos privados están suprimidos: {}", event->name,
                   json::dump_compact(event->payload));
        return;
    }
    emit_logged(app, event->name, event->payload);
}

// --- listen keys ---

asio::awaitable<void> keep_alive(StreamState& st, std::string key, SealedCredentials sealed) {
    std::string error;
    auto credentials = store::open_credentials(sealed);
    if (!credentials) {
        log::warn(kTarget, "WS privado: no se pudo renovar el listenKey: {}", credentials.error());
        co_return;
    }
    // A copy, because the key is needed again below to clean it out of an error text.
    std::optional<std::string> param(key);
    rest::UserStreamResult answer =
        co_await rest::user_data_stream_request(HttpMethod::Put, std::move(param), std::move(*credentials));
    if (answer.ok()) {
        const auto& value = answer.value().json();
        // A success status alone is not enough; the answer must also have the member "listenKey",
        // whose value is not compared with the key sent.
        if (value.is_object() && value.contains("listenKey")) {
            log::info(kTarget, "WS privado: listenKey renovado");
            set_private_status(st.app, "connected");
            co_return;
        }
        error = "el keepalive no devolvió listenKey";
    } else {
        error = without_key(answer.error().text, {}, key);
    }
    log::warn(kTarget, "WS privado: no se pudo renovar el listenKey: {}", error);
}

// Spawned by stop_private_ws on the application's runtime, apart from the stream task. It owns its
// key and sealed pair, so it can finish after the task and its state are gone. Failure is logged
// at debug level only and not retried.
asio::awaitable<void> close_listen_key(std::string key, SealedCredentials sealed) {
    auto credentials = store::open_credentials(sealed);
    if (!credentials) {
        log::debug(kTarget, "WS privado: no se pudo cerrar el listenKey: {}", credentials.error());
        co_return;
    }
    std::optional<std::string> param(key);
    rest::UserStreamResult answer =
        co_await rest::user_data_stream_request(HttpMethod::Delete, std::move(param), std::move(*credentials));
    if (answer.ok()) log::info(kTarget, "WS privado: listenKey cerrado");
    else log::debug(kTarget, "WS privado: no se pudo cerrar el listenKey: {}", without_key(answer.error().text, {}, key));
}

// The key of a list answer: "listenKey" as a text, or the first usable text
// of an array.
std::optional<std::string> listed_key(const json::Json& answer) {
    if (!answer.is_object()) return std::nullopt;
    const auto it = answer.find("listenKey");
    if (it == answer.end()) return std::nullopt;
    if (it->is_string()) {
        const auto& key = it->get_ref<const std::string&>();
        if (is_usable_listen_key(key)) return key;
        return std::nullopt;
    }
    if (it->is_array()) {
        // Elements that are not texts or fail is_usable_listen_key are passed over, so ["a b",
        // "abc1"] gives "abc1": the first contains a space.
        for (const auto& element : *it) {
            if (!element.is_string()) continue;
            const auto& key = element.get_ref<const std::string&>();
            if (is_usable_listen_key(key)) return key;
        }
    }
    return std::nullopt;
}

// Stricter than listed_key: a creation answer must hold a single text, and an array is not
// accepted.
std::optional<std::string> created_key(const json::Json& answer) {
    if (!answer.is_object()) return std::nullopt;
    const auto it = answer.find("listenKey");
    if (it == answer.end() || !it->is_string()) return std::nullopt;
    const auto& key = it->get_ref<const std::string&>();
    if (!is_usable_listen_key(key)) return std::nullopt;
    return key;
}

// The outcome decides what the task does next: Ready goes on to connect, Rejected ends the task
// with status "invalid_credentials", and Failed waits and tries again.
enum class KeyOutcome { Ready, Rejected, Failed };
struct KeyStep {
    KeyOutcome outcome = KeyOutcome::Ready;
    std::string text;  // why, when not ready
};

// Registers a new key in three places: the process-wide cell from which stop_private_ws closes it,
// the REST layer's list used for redacting texts, and the task's cache. The cache comes last
// because it takes the string by move.
void keep_key(StreamState& st, std::string key, const SealedCredentials& credentials) {
    remember_listen_key(st.app, key, credentials);
    rest::remember_listen_key(key);
    st.cache = CachedKey{std::move(key), credentials, shell::clock().now()};
}

// Leaves a usable key in the cache, or says why there is none.
asio::awaitable<KeyStep> obtain_listen_key(StreamState& st) {
    if (st.cache && shell::clock().now() - st.cache->obtained < kListenKeyReuseAge) co_return KeyStep{};
    st.cache.reset();

    // The pair is loaded here, not by the request, so that the pair that
    // obtained the key is known and travels with it.
    auto loaded = store::load_credentials();
    // An unreadable store and a missing pair both count as Rejected and so end the task; a failure
    // to seal the pair, below, is retried.
    if (!loaded) co_return KeyStep{KeyOutcome::Rejected, loaded.error()};
    if (!loaded.value()) co_return KeyStep{KeyOutcome::Rejected, std::string(rest::kNoCredentialsText)};
    const ApiCredentials credentials = std::move(*loaded.value());
    auto sealed = store::seal_credentials(credentials);
    if (!sealed) co_return KeyStep{KeyOutcome::Failed, sealed.error()};

    {
        // The request takes the pair by value and consumes it, so each request gets its own copy
        // and the original remains for the creation request.
        ApiCredentials pair = credentials;
        rest::UserStreamResult listed =
            co_await rest::user_data_stream_request(HttpMethod::Get, std::nullopt, std::move(pair));
        if (!listed.ok()) {
            // Only refused credentials are final here. Any other failure of the listing, and a
            // list without a usable key, fall through to creating a key.
            if (listed.error().rejected) co_return KeyStep{KeyOutcome::Rejected, listed.error().text};
            log::debug(kTarget, "WS privado: no se pudieron listar los listenKeys: {}", listed.error().text);
        } else if (auto key = listed_key(listed.value().json())) {
            log::info(kTarget, "WS privado: reutilizando un listenKey válido del UID");
            keep_key(st, std::move(*key), *sealed);
            co_return KeyStep{};
        }
    }

    ApiCredentials pair = credentials;
    rest::UserStreamResult created =
        co_await rest::user_data_stream_request(HttpMethod::Post, std::nullopt, std::move(pair));
    if (!created.ok()) {
        if (created.error().rejected) co_return KeyStep{KeyOutcome::Rejected, created.error().text};
        co_return KeyStep{KeyOutcome::Failed, created.error().text};
    }
    auto key = created_key(created.value().json());
    if (!key) co_return KeyStep{KeyOutcome::Failed, std::string(kNoKeyAnswer)};
    keep_key(st, std::move(*key), *sealed);
    co_return KeyStep{};
}

// --- one connection ---

struct SessionEnd {
    bool stopped = false;
    std::string error;  // why the connection ended, when not stopped
};

// Ends a connection when its session is left, whichever way (the task may
// be cancelled in the middle): the socket closes, its pump sees the end and
// the interval pumps stop at their next tick.
struct ConnectionGuard {
    std::shared_ptr<net::WsConnection> conn;
    std::shared_ptr<std::atomic<std::uint64_t>> current;
    std::shared_ptr<net::ConnectionPace> pace;
    ~ConnectionGuard() {
        // Moving the counter on first means that an interval pump waking from now on already finds
        // its connection ended.
        current->fetch_add(1);
        pace->end();
        // Makes the pending read return, so frame_pump gets its last frame and finishes.
        conn->abort();
    }
};

// Runs one connection from subscription to its end and reports why it ended. It handles one inbox
// item at a time, so its sends on the socket never overlap. The key and the pair are its own
// copies, used for the keep-alives.
asio::awaitable<SessionEnd> run_private_session(StreamState& st, std::shared_ptr<net::WsConnection> conn,
                                                std::string key, SealedCredentials credentials) {
    const std::uint64_t id = st.connection->fetch_add(1) + 1;
    auto pace = std::make_shared<net::ConnectionPace>(shell::clock().now());
    // Created before any pump is spawned, so every way out, including a failed subscription or
    // cancellation, ends the connection and its pumps.
    ConnectionGuard guard{conn, st.connection, pace};
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, frame_pump(conn, id, pace, st.inbox_tx), PumpDone{});

    // The PING period, the silence watch and the keep-alive period count
    // from the subscription; the keep-alive's first tick, due at once, is
    // taken here.
    shell::Interval renew(kKeepAlivePeriod, shell::MissedTicks::Burst);
    // Without this, tick_pump would get the immediate first tick and send a keep-alive right after
    // connecting instead of one period later.
    co_await renew.tick();

    Status subscribed = co_await conn->send_text(private_subscription_message());
    if (!subscribed) co_return SessionEnd{false, subscribed.error()};
    // Restarts the silence measurement at the moment the subscription was sent; the pace object
    // was created earlier, before the send was awaited.
    pace->saw_frame(shell::clock().now());
    // Holds its own copy of the sender and the connection number, not a reference to the session's
    // state, since the pacing coroutine may still run after the session has returned. It answers
    // whether the inbox took the item.
    auto deliver = [inbox = st.inbox_tx, id](net::PaceEvent e) {
        return e == net::PaceEvent::Ping ? inbox.send(PingItem{id}) : inbox.send(SilenceItem{id});
    };
    asio::co_spawn(ex, net::pace_connection(pace, kPrivatePingPeriod, deliver), PumpDone{});
    asio::co_spawn(ex, tick_pump<KeepAliveItem>(renew, id, st.connection, st.inbox_tx), PumpDone{});

    for (;;) {
        std::optional<InboxItem> item = co_await st.inbox.recv();
        if (!item || is_stop(*item)) co_return SessionEnd{true, {}};
        if (auto* f = std::get_if<FrameItem>(&*item)) {
            if (f->connection != id) continue;
            WsFrame& frame = f->frame;
            switch (frame.kind) {
                case WsFrameKind::Text: handle_text_frame(frame.data); break;
                case WsFrameKind::Binary: handle_binary_frame(st.app, frame.data); break;
                case WsFrameKind::Ping: {
                    // A pong has to carry the same payload as the ping it answers, so the frame's
                    // data is sent back unchanged.
                    Status sent = co_await conn->send_pong(std::move(frame.data));
                    if (!sent) co_return SessionEnd{false, sent.error()};
                    break;
                }
                case WsFrameKind::Error: co_return SessionEnd{false, std::move(frame.data)};
                case WsFrameKind::End: co_return SessionEnd{false, std::string(kStreamEnded)};
                // Neither kind needs an answer here: frame_pump has already counted them as signs
                // of life, and the session ends on End or Error.
                case WsFrameKind::Pong:
                case WsFrameKind::Close: break;
            }
        } else if (auto* p = std::get_if<PingItem>(&*item)) {
            if (p->connection != id) continue;
            // A text message of the exchange's own protocol, not a WebSocket ping frame; its
            // answer arrives as text and is classified as Pong in handle_text_frame.
            Status sent = co_await conn->send_text(R"({"method":"PING"})");
            if (!sent) co_return SessionEnd{false, sent.error()};
        } else if (auto* k = std::get_if<KeepAliveItem>(&*item)) {
            if (k->connection != id) continue;
            co_await keep_alive(st, key, credentials);
        } else if (auto* q = std::get_if<SilenceItem>(&*item)) {
            if (q->connection != id) continue;
            co_return SessionEnd{false, net::silence_text(kPrivatePingPeriod)};
        }
        // A stop signal changed to false, or a wake-up of an earlier wait: nothing.
    }
}

// --- the task ---

asio::awaitable<void> run_private_ws(shell::AppHandle app, shell::WatchReceiver stop) {
    auto ex = co_await asio::this_coro::executor;
    StreamState st;
    st.app = app;
    st.stop = stop;
    {
        auto inbox = shell::make_unbounded_queue<InboxItem>(ex);
        st.inbox = std::move(inbox.rx);
        st.inbox_tx = std::move(inbox.tx);
    }
    asio::co_spawn(ex, stop_pump(stop, st.inbox_tx), PumpDone{});

    for (;;) {
        // Reads the signal itself, not the inbox, so a stop set while the key request or the
        // connection attempt of an earlier cycle was under way is seen here even before its item
        // is read.
        if (st.stop.get()) co_return;

        KeyStep step = co_await obtain_listen_key(st);
        if (step.outcome == KeyOutcome::Rejected) {
            log::error(kTarget, "WS privado: credenciales rechazadas, se detiene el task ({})", step.text);
            set_private_status(app, "invalid_credentials");
            co_return;
        }
        if (step.outcome == KeyOutcome::Failed) {
            log::warn(kTarget, "WS privado: {}", step.text);
            set_private_status(app, "reconnecting");
            SteadyClock::duration wait = backoff(st.failures);
            // The longer of the two applies: with a back-off of 4 s and 60 s of cool-down left the
            // task waits 60 s, so it does not ask again while the exchange's rate limit is in
            // force.
            if (auto cooldown = rate_limit::cooldown_remaining()) wait = std::max(wait, *cooldown);
            const bool stopped = co_await sleep_or_stop(st, wait);
            if (stopped) co_return;
            // Stops at the largest value instead of wrapping to zero, which would bring the
            // shortest wait back.
            if (st.failures != std::numeric_limits<std::uint32_t>::max()) ++st.failures;
            continue;
        }

        // Copies, because the cache may be reset after the session while the key is still needed
        // to clean the error text.
        const std::string key = st.cache->key;
        const SealedCredentials credentials = st.cache->credentials;
        const std::string url = fmt::format("{}?listenKey={}", ws_public::ws_base_url(), key);
        net::WsConnectResult connected = co_await net::WsConnection::connect(url, kPrivateConnectTimeout);
        if (connected.connection) {
            // Reset on connecting, not after a long session, so the wait after any ended session
            // starts again at 1 s, however short the session was.
            st.failures = 0;
            log::info(kTarget, "WS privado conectado");
            set_private_status(app, "connected");
            const shell::SteadyTime since = shell::clock().now();
            auto conn = std::move(connected.connection);
            SessionEnd end = co_await run_private_session(st, std::move(conn), key, credentials);
            // A connection that ends this soon casts doubt on the key, so the cached one is
            // dropped and the next cycle asks the exchange again. After a longer session the
            // cached key is reused while it is young enough.
            if (shell::clock().now() - since < kShortSession) {
                log::warn(kTarget, "WS privado: sesión muy corta, se pedirá otro listenKey");
                st.cache.reset();
            }
            if (end.stopped) co_return;
            log::warn(kTarget, "WS privado desconectado: {}", without_key(std::move(end.error), url, key));
        } else if (connected.timed_out) {
            // A timeout says nothing about the key, so the cache is kept; any other connection
            // failure drops it below.
            log::warn(kTarget, "WS privado: timeout conectando");
        } else {
            log::warn(kTarget, "WS privado: no se pudo conectar: {}", without_key(std::move(connected.error), url, key));
            st.cache.reset();
        }

        // Both are emitted, so listeners see the loss and then the retry; the stored status ends
        // up as "reconnecting".
        set_private_status(app, "disconnected");
        set_private_status(app, "reconnecting");
        const bool stopped = co_await sleep_or_stop(st, backoff(st.failures));
        if (stopped) co_return;
        if (st.failures != std::numeric_limits<std::uint32_t>::max()) ++st.failures;
    }
}

}  // namespace

// --- control ---

Status start_private_ws(const shell::AppHandle& app) {
    {
        // Only whether a readable pair is stored: the task loads it itself.
        auto loaded = store::load_credentials();
        // Returned before stop_private_ws is called, so a task that is already running is left as
        // it is.
        if (!loaded) return err(loaded.error());
        if (!loaded.value()) {
            log::info(kTarget, "WS privado: no se arranca, no hay credenciales configuradas");
            set_private_status(app, "no_credentials");
            return {};
        }
    }

    // Ends the previous task and starts closing its key before a new one is spawned, so a restart
    // does not leave two tasks running.
    stop_private_ws();
    shell::WatchPair signal = shell::make_watch(false);
    // The task gets the receiving side, and the sending side goes into the cell below. The sender
    // has to be kept there: letting it go would count as a stop.
    shell::TaskHandle task = app.runtime().spawn("private_ws", run_private_ws(app, std::move(signal.rx)));
    std::optional<TaskEntry> replaced;
    {
        std::lock_guard lock(task_mutex());
        // Moved out under the lock but destroyed after it, so releasing another task's handles
        // does not happen while the mutex is held.
        replaced = std::move(task_cell());
        task_cell() = TaskEntry{std::move(signal.tx), std::move(task)};
    }
    // A start that ran in between: its task stops at its next wait, when it
    // sees its sending side released here.
    replaced.reset();
    return {};
}

void stop_private_ws() {
    std::optional<TaskEntry> entry;
    {
        std::lock_guard lock(task_mutex());
        entry = std::move(task_cell());
        // Moving from an optional leaves it holding a moved-from value, so the reset is needed to
        // mark the cell as empty; otherwise a second stop would find an entry again. The key cell
        // below is treated the same way.
        task_cell().reset();
    }
    if (entry) {
        // The signal ends the task at its next look at the inbox, and the cancellation interrupts
        // a wait on something else, such as a connection attempt. The session's guard closes the
        // socket in both cases.
        entry->stop.set(true);
        entry->task.cancel();
        log::info(kTarget, "WS privado: task detenido");
        entry.reset();
    }

    // Taken after the task has been told to end. The closing request runs on the runtime, so this
    // function returns without waiting for the exchange's answer.
    std::optional<KeyEntry> key;
    {
        std::lock_guard lock(key_mutex());
        key = std::move(key_cell());
        key_cell().reset();
    }
    if (key) {
        shell::AppHandle app = key->app;
        app.runtime().spawn("close_listen_key", close_listen_key(std::move(key->key), std::move(key->credentials)));
    }
}

// Stores the status for private_ws_status and then emits it as "ws:status". The emit happens after
// the lock is released, so a listener that asks for the status at once is not blocked by it.
void set_private_status(const shell::AppHandle& app, std::string_view status) {
    {
        std::lock_guard lock(status_mutex());
        constexpr std::array<std::string_view, 4> known = {"connected", "disconnected", "reconnecting",
                                                           "invalid_credentials"};
        const bool is_known = std::find(known.begin(), known.end(), status) != known.end();
        status_cell() = is_known ? std::string(status) : std::string("no_credentials");
    }
    nlohmann::ordered_json payload;
    // Carries the text exactly as given, while the cell above holds "no_credentials" in place of
    // an unknown one.
    payload["private"] = status;
    auto emitted = app.emit_raw("ws:status", json::dump_compact(payload));
    if (!emitted) log::warn(kTarget, "WS privado: no se pudo emitir ws:status: {}", emitted.error());
}

std::string private_ws_status() {
    std::lock_guard lock(status_mutex());
    return status_cell();
}

void set_private_events_suppressed(std::function<bool()> suppressed) {
    std::shared_ptr<const std::function<bool()>> f;
    // An empty function leaves the pointer null, which events_suppressed reads as not suppressed;
    // passing one therefore removes the callback.
    if (suppressed) f = std::make_shared<const std::function<bool()>>(std::move(suppressed));
    std::lock_guard lock(suppress_mutex());
    suppress_cell() = std::move(f);
}

// --- pushes and texts ---

bool is_usable_listen_key(std::string_view key) {
    // run_private_ws puts the key into the stream address without encoding it, so only characters
    // that need no escaping in a query are allowed. A key with '&', '%' or a space is refused, as
    // is an empty or overlong one.
    if (key.empty() || key.size() > kMaxListenKeyLength) return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// Unlisted codes become "UNKNOWN" instead of an error, here and in the two functions below, so a
// push with a new code still reaches the listeners.
std::string_view side_name(std::int32_t trade_type) {
    switch (trade_type) {
        case 1: return "BUY";
        case 2: return "SELL";
        default: return "UNKNOWN";
    }
}

std::string_view order_type_name(std::int32_t order_type) {
    switch (order_type) {
        case 1: return "LIMIT";
        case 2: return "POST_ONLY";
        case 3: return "IMMEDIATE_OR_CANCEL";
        case 4: return "FILL_OR_KILL";
        case 5: return "MARKET";
        case 100: return "STOP_LOSS_TAKE_PROFIT";
        default: return "UNKNOWN";
    }
}

std::string_view order_status_name(std::int32_t status) {
    switch (status) {
        case 1: return "NEW";
        case 2: return "FILLED";
        case 3: return "PARTIALLY_FILLED";
        case 4: return "CANCELED";
        case 5: return "PARTIALLY_CANCELED";
        default: return "UNKNOWN";
    }
}

// Prices and quantities are passed on as the push holds them, without arithmetic or rounding. The
// push's create_time fills both transactTime and updateTime.
records::WsOrderUpdate order_update_from_push(std::string_view symbol, const ws_public::PrivateOrdersV3Api& push) {
    records::WsOrderUpdate o;
    o.symbol = std::string(symbol);
    o.orderId = push.id();
    o.side = std::string(side_name(push.trade_type()));
    o.orderType = std::string(order_type_name(push.order_type()));
    o.price = push.price();
    o.origQty = push.quantity();
    o.executedQty = push.cumulative_quantity();
    o.status = std::string(order_status_name(push.status()));
    o.transactTime = push.create_time();
    o.cumulativeQuoteQty = push.cumulative_amount();
    o.updateTime = push.create_time();
    return o;
}

records::WsFill fill_from_push(std::string_view symbol, const ws_public::PrivateDealsV3Api& push) {
    records::WsFill f;
    f.symbol = std::string(symbol);
    f.id = push.trade_id();
    f.orderId = push.order_id();
    f.price = push.price();
    f.qty = push.quantity();
    f.quoteQty = push.amount();
    f.commission = push.fee_amount();
    f.commissionAsset = push.fee_currency();
    f.time = push.time();
    // Same code as "BUY" in side_name; any other value, unknown ones included, gives false.
    f.isBuyer = push.trade_type() == 1;
    f.isMaker = push.is_maker();
    return f;
}

records::AccountBalances balances_from_push(const ws_public::PrivateAccountV3Api& push) {
    records::AccountBalances a;
    // One push describes one asset, so the list has a single entry: name, balance amount, frozen
    // amount.
    a.balances.push_back(records::Balance{push.vcoin_name(), push.balance_amount(), push.frozen_amount()});
    return a;
}

std::optional<PrivateEvent> private_event_from_push(const ws_public::PushDataV3ApiWrapper& push) {
    // The symbol sits in the wrapper, not in the order or deal itself; when absent it becomes an
    // empty text. Account pushes do not use it.
    const std::string symbol = push.has_symbol() ? push.symbol() : std::string();
    switch (push.body_case()) {
        case ws_public::PushDataV3ApiWrapper::kPrivateOrders:
            return PrivateEvent{"ws:order", records::to_json(order_update_from_push(symbol, push.private_orders()))};
        case ws_public::PushDataV3ApiWrapper::kPrivateDeals:
            return PrivateEvent{"ws:fill", records::to_json(fill_from_push(symbol, push.private_deals()))};
        case ws_public::PushDataV3ApiWrapper::kPrivateAccount:
            return PrivateEvent{"ws:account", records::to_json(balances_from_push(push.private_account()))};
        default: return std::nullopt;
    }
}

// Builds
// {"method":"SUBSCRIPTION","params":["q.private.orders","q.private.deals","q.private.account"]};
// the ordered JSON type keeps the members in the order they are added. One message subscribes to
// all the channels.
std::string private_subscription_message() {
    nlohmann::ordered_json message;
    message["method"] = "SUBSCRIPTION";
    message["params"] = nlohmann::ordered_json::array();
    for (auto channel : kPrivateChannels) message["params"].push_back(channel);
    return json::dump_compact(message);
}

}  // namespace halvorix::quon::ws_private
