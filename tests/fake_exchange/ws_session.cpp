// The fake exchange's WebSocket transport: the second Beast translation unit
// of the test side (kept apart from the HTTPS server so the two compile in
// parallel).

#include "fake_exchange/ws_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <deque>
#include <memory>

namespace halvorix::fake {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

// Completions hand back their error code as a tuple element instead of throwing, so a broken
// connection is an ordinary result here.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Atomic, so ids stay distinct even when peers are created on different threads.
std::atomic<std::uint64_t> next_peer_id{1};

enum class OutKind { Text, Binary, Ping, Close, Drop };

// `data` stays empty for Close and Drop.
struct Out {
    OutKind kind;
    std::string data;
};

// Everything runs on the server's one thread; the public calls post there.
class Peer final : public WsPeer, public std::enable_shared_from_this<Peer> {
public:
    explicit Peer(ssl::stream<tcp::socket> stream) : ws_(std::move(stream)), id_(next_peer_id++) {}

    std::uint64_t id() const override { return id_; }
    void send_text(std::string text) override { enqueue(OutKind::Text, std::move(text)); }
    void send_binary(std::string bytes) override { enqueue(OutKind::Binary, std::move(bytes)); }
    void send_ping(std::string payload) override { enqueue(OutKind::Ping, std::move(payload)); }
    void send_close() override { enqueue(OutKind::Close, {}); }
    void drop() override { enqueue(OutKind::Drop, {}); }

    websocket::stream<ssl::stream<tcp::socket>>& ws() { return ws_; }
    // Closing makes a pending read fail, which is how the write side ends the session. Both sides
    // may call this, so errors from a repeated close are ignored.
    void close_socket() {
        done_ = true;
        error_code ignored;
        beast::get_lowest_layer(ws_).close(ignored);
    }

private:
    // Returns before anything is sent. The posted handler holds a shared pointer, so the peer
    // outlives its queued work.
    void enqueue(OutKind kind, std::string data) {
        auto self = shared_from_this();
        asio::post(ws_.get_executor(), [self, kind, data = std::move(data)]() mutable {
            self->out_.push_back(Out{kind, std::move(data)});
            // Beast allows one outstanding write at a time, so a running loop picks up the new
            // entry; a second loop would overlap its writes.
            if (self->writing_) return;
            self->writing_ = true;
            asio::co_spawn(self->ws_.get_executor(), write_loop(self), asio::detached);
        });
    }

    // Taking `self` by value keeps the peer alive in the coroutine's frame across each suspension.
    static asio::awaitable<void> write_loop(std::shared_ptr<Peer> self) {
        while (!self->out_.empty()) {
            Out o = std::move(self->out_.front());
            self->out_.pop_front();
            // Once the socket is closed, the remaining entries are discarded rather than written.
            if (self->done_) continue;
            error_code ec;
            switch (o.kind) {
                case OutKind::Text:
                case OutKind::Binary: {
                    // The text or binary mode belongs to the stream, so it is set again for each
                    // message.
                    self->ws_.text(o.kind == OutKind::Text);
                    auto [wec, n] = co_await self->ws_.async_write(asio::buffer(o.data), use_tuple);
                    (void)n;
                    ec = wec;
                    break;
                }
                case OutKind::Ping: {
                    websocket::ping_data payload;
                    // A control frame carries at most 125 bytes of payload, so a 200-byte ping is
                    // cut to its first 125.
                    payload.assign(o.data.data(), std::min(o.data.size(), payload.max_size()));
                    auto [pec] = co_await self->ws_.async_ping(payload, use_tuple);
                    ec = pec;
                    break;
                }
                case OutKind::Close: {
                    auto [cec] = co_await self->ws_.async_close(websocket::close_code::normal, use_tuple);
                    ec = cec;
                    break;
                }
                // Cuts the TCP connection without a WebSocket close frame, after the entries
                // queued before it.
                case OutKind::Drop: self->close_socket(); break;
            }
            if (ec) self->close_socket();
        }
        // No suspension lies between finding the queue empty and this line, so an entry posted
        // later sees false and starts a new loop.
        self->writing_ = false;
    }

    websocket::stream<ssl::stream<tcp::socket>> ws_;
    std::uint64_t id_;
    // Used only on the stream's executor, which is why the queue and the two flags have no lock.
    std::deque<Out> out_;
    bool writing_ = false;
    bool done_ = false;
};

}  // namespace

// `hooks` is kept by reference and must outlive the session. A failed opening calls neither
// `opened` nor `closed`; after a completed one, `closed` follows the last frame.
asio::awaitable<void> run_ws_session(ssl::stream<tcp::socket> stream,
                                     beast::http::request<beast::http::string_body> request, WsHooks& hooks) {
    auto peer = std::make_shared<Peer>(std::move(stream));
    auto& ws = peer->ws();
    auto [aec] = co_await ws.async_accept(request, use_tuple);
    if (aec) co_return;

    std::shared_ptr<WsPeer> as_peer = peer;
    // The stream stores this callback and the peer owns the stream, so a shared pointer here would
    // form a cycle and the peer would never be freed. Beast runs the callback while a read is in
    // progress.
    ws.control_callback([&hooks, weak = std::weak_ptr<WsPeer>(as_peer)](websocket::frame_type kind,
                                                                       beast::string_view payload) {
        auto p = weak.lock();
        if (!p || !hooks.frame) return;
        const WsInKind k = kind == websocket::frame_type::ping   ? WsInKind::Ping
                           : kind == websocket::frame_type::pong ? WsInKind::Pong
                                                                 : WsInKind::Close;
        hooks.frame(p, k, std::string(payload));
    });
    // Called before the first read, so the hook sees the peer before any of its frames.
    if (hooks.opened) hooks.opened(as_peer);

    beast::flat_buffer buffer;
    for (;;) {
        auto [rec, n] = co_await ws.async_read(buffer, use_tuple);
        (void)n;
        // Any error ends the loop: a normal close by the client, a lost connection or a local
        // drop.
        if (rec) break;
        const WsInKind kind = ws.got_text() ? WsInKind::Text : WsInKind::Binary;
        if (hooks.frame) hooks.frame(as_peer, kind, beast::buffers_to_string(buffer.data()));
        // async_read appends to the buffer, so without this "a" followed by "b" would be reported
        // as "a" and then "ab".
        buffer.consume(buffer.size());
    }
    // Marks the peer done before the hook runs, so anything sent from `closed` is discarded.
    peer->close_socket();
    if (hooks.closed) hooks.closed(as_peer);
}

}  // namespace halvorix::fake
