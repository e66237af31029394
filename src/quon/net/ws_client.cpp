// The WebSocket transport: the only translation unit of the client side that
// instantiates Beast's WebSocket stream (a minute of compile time each).

#include "quon/net/url.hpp"
#include "quon/net/ws_client.hpp"

#include "quon/net/https_client.hpp"
#include "shell/clock.hpp"
#include "shell/runtime/queue.hpp"
#include "shell/runtime/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <charconv>
#include <deque>
#include <optional>

namespace halvorix::quon::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using Target = UrlTarget;

Result<Target> parse_url(std::string_view url) { return parse_secure_url(url, "wss"); }

// A fresh context per connection: CAs added for tests after an earlier
// connection still count, and a reconnection every few seconds at worst
// makes the cost of loading the system store irrelevant.
Result<std::shared_ptr<ssl::context>> make_tls_context() {
    try {
        auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
        // Completely configured before any stream is made from it: SSL_new
        // copies the verify mode at that moment.
        ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        ctx->set_default_verify_paths();
        ctx->set_verify_mode(ssl::verify_peer);
        for (const auto& pem : trusted_cas_for_testing()) ctx->add_certificate_authority(asio::buffer(pem));
        return ctx;
    } catch (const boost::system::system_error& e) {
        return err(fmt::format("no se pudo preparar el cliente TLS: {}", e.code().message()));
    }
}

enum class WriteKind { Text, Pong, Close };

struct PendingWrite {
    WriteKind kind;
    std::string data;
    shell::Sender<Status> done;
};

}  // namespace

struct WsConnection::Impl {
    using Strand = asio::strand<asio::any_io_executor>;
    using Stream = websocket::stream<ssl::stream<tcp::socket>>;

    Impl(Strand s, std::shared_ptr<ssl::context> c)
        : strand(std::move(s)), ctx(std::move(c)), resolver(strand), ws(strand, *ctx) {
        auto q = shell::make_unbounded_queue<WsFrame>();
        frames_tx = std::move(q.tx);
        frames_rx = std::move(q.rx);
    }

    Strand strand;
    std::shared_ptr<ssl::context> ctx;  // outlives the stream made from it
    tcp::resolver resolver;
    Stream ws;

    // Set-up deadline (touched on the strand only).
    asio::cancellation_signal watchdog_cancel;
    bool setup_done = false;
    bool timed_out = false;

    // Everything the socket delivered, for read().
    shell::Sender<WsFrame> frames_tx;
    shell::Receiver<WsFrame> frames_rx;
    bool reader_done = false;  // read() side: End or Error was handed out
    bool close_seen = false;   // the peer sent its close frame (strand only)

    // Write queue (strand only).
    std::deque<PendingWrite> writes;
    bool writing = false;
    bool broken = false;  // a write failed or abort() ran: every later write fails

    void close_socket() {
        error_code ignored;
        beast::get_lowest_layer(ws).close(ignored);
    }
};

namespace {

using ImplPtr = std::shared_ptr<WsConnection::Impl>;

asio::awaitable<void> watchdog(ImplPtr impl, shell::SteadyTime deadline) {
    auto clock = shell::clock_ptr();
    try {
        co_await clock->sleep_until(deadline);
    } catch (const boost::system::system_error&) {
        co_return;  // cancelled: the set-up finished in time
    }
    if (impl->setup_done) co_return;
    impl->timed_out = true;
    impl->resolver.cancel();
    impl->close_socket();
}

struct WatchdogDone {
    shell::Sender<bool> done;
    void operator()(std::exception_ptr) const noexcept { done.send(true); }
};

std::string handshake_text(WsConnection::Impl& impl, const error_code& ec) {
    return tls_handshake_text(impl.ws.next_layer().native_handle(), ec.message());
}

void push_frame(WsConnection::Impl& impl, WsFrameKind kind, std::string data) {
    impl.frames_tx.send(WsFrame{kind, std::move(data)});
}

constexpr std::size_t kKeptReadBuffer = 64u << 10;

// The connection's one reader: everything from the socket into the queue.
asio::awaitable<void> read_pump(ImplPtr impl) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await impl->ws.async_read(buffer, use_tuple);
        (void)n;
        if (ec) {
            // After the peer's close frame, however the transport ends
            // (a TLS close or a bare TCP close), the stream simply ended.
            if (ec == websocket::error::closed || ec == asio::error::eof || impl->close_seen)
                push_frame(*impl, WsFrameKind::End, {});
            else
                push_frame(*impl, WsFrameKind::Error, fmt::format("error de lectura del WebSocket: {}", ec.message()));
            break;
        }
        const auto kind = impl->ws.got_text() ? WsFrameKind::Text : WsFrameKind::Binary;
        push_frame(*impl, kind, beast::buffers_to_string(buffer.data()));
        buffer.consume(buffer.size());
        // A rare large message does not leave its buffer behind.
        if (buffer.capacity() > kKeptReadBuffer) buffer.shrink_to_fit();
    }
    impl->frames_tx.release();
}

struct PumpDone {
    ImplPtr impl;
    void operator()(std::exception_ptr e) noexcept {
        // An exception out of the pump (allocation failure) still ends the
        // stream for the reader.
        if (e) impl->frames_tx.release();
    }
};

// Drains the write queue, one write at a time.
asio::awaitable<void> writer(ImplPtr impl) {
    while (!impl->writes.empty()) {
        PendingWrite w = std::move(impl->writes.front());
        impl->writes.pop_front();
        if (impl->broken) {
            w.done.send(err("el WebSocket ya está cerrado"));
            continue;
        }
        error_code ec;
        switch (w.kind) {
            case WriteKind::Text: {
                impl->ws.text(true);
                auto [wec, n] = co_await impl->ws.async_write(asio::buffer(w.data), use_tuple);
                (void)n;
                ec = wec;
                break;
            }
            case WriteKind::Pong: {
                websocket::ping_data payload;
                payload.assign(w.data.data(), std::min(w.data.size(), payload.max_size()));
                auto [pec] = co_await impl->ws.async_pong(payload, use_tuple);
                ec = pec;
                break;
            }
            case WriteKind::Close: {
                auto [cec] = co_await impl->ws.async_close(websocket::close_code::normal, use_tuple);
                ec = cec;
                break;
            }
        }
        if (ec) {
            impl->broken = true;
            w.done.send(err(fmt::format("error de escritura del WebSocket: {}", ec.message())));
        } else {
            w.done.send(Status{});
        }
    }
    impl->writing = false;
}

struct WriterDone {
    ImplPtr impl;
    void operator()(std::exception_ptr e) noexcept {
        if (!e) return;
        impl->writing = false;
        impl->broken = true;
        for (auto& w : impl->writes) w.done.send(err("el WebSocket ya está cerrado"));
        impl->writes.clear();
    }
};

asio::awaitable<Status> enqueue_write(ImplPtr impl, WriteKind kind, std::string data) {
    auto q = shell::make_unbounded_queue<Status>();
    auto strand = impl->strand;
    asio::post(strand, [impl = std::move(impl), kind, data = std::move(data), done = std::move(q.tx)]() mutable {
        impl->writes.push_back(PendingWrite{kind, std::move(data), std::move(done)});
        if (impl->writing) return;
        impl->writing = true;
        auto strand = impl->strand;
        asio::co_spawn(strand, writer(impl), WriterDone{impl});
    });
    std::optional<Status> result = co_await q.rx.recv();
    if (!result) co_return err("el WebSocket ya está cerrado");
    co_return std::move(*result);
}

asio::awaitable<std::optional<std::string>> open_connection(ImplPtr impl, Target target) {
    auto [rec, endpoints] = co_await impl->resolver.async_resolve(target.host, target.port, use_tuple);
    if (impl->timed_out) co_return std::string();
    if (rec) co_return fmt::format("no se pudo resolver el servidor {}: {}", target.host, rec.message());

    // Per stream, in this order: verification mode, SNI, name check.
    auto& tls = impl->ws.next_layer();
    tls.set_verify_mode(ssl::verify_peer);
    if (auto failed = set_tls_peer_name(tls.native_handle(), target)) co_return std::move(*failed);

    auto [cec, endpoint] = co_await asio::async_connect(beast::get_lowest_layer(impl->ws), endpoints, use_tuple);
    (void)endpoint;
    if (impl->timed_out) co_return std::string();
    if (cec) co_return fmt::format("no se pudo conectar con {}: {}", target.host, cec.message());
    beast::get_lowest_layer(impl->ws).set_option(tcp::no_delay(true));

    auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, use_tuple);
    if (impl->timed_out) co_return std::string();
    if (hec) co_return handshake_text(*impl, hec);

    impl->ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "halvorix"); }));
    websocket::response_type response;
    auto [wec] = co_await impl->ws.async_handshake(response, target.host_header, target.path, use_tuple);
    if (impl->timed_out) co_return std::string();
    if (wec == websocket::error::upgrade_declined)
        co_return fmt::format("el servidor rechazó la apertura del WebSocket ({})", response.result_int());
    if (wec) co_return fmt::format("falló la apertura del WebSocket: {}", wec.message());
    co_return std::nullopt;
}

asio::awaitable<WsConnectResult> run_connect(ImplPtr impl, Target target, std::chrono::milliseconds setup_timeout) {
    auto deadline = shell::clock().now() + setup_timeout;
    auto watchdog_done = shell::make_unbounded_queue<bool>();
    asio::co_spawn(impl->strand, watchdog(impl, deadline),
                   asio::bind_cancellation_slot(impl->watchdog_cancel.slot(), WatchdogDone{std::move(watchdog_done.tx)}));

    std::optional<std::string> failure = co_await open_connection(impl, std::move(target));
    impl->setup_done = true;
    impl->watchdog_cancel.emit(asio::cancellation_type::terminal);
    // Nothing of the set-up outlives it: once connect() answers, the
    // deadline no longer sleeps on the clock.
    co_await watchdog_done.rx.recv();

    WsConnectResult result;
    if (impl->timed_out) {
        impl->close_socket();
        result.timed_out = true;
        result.error = fmt::format("la conexión superó el tiempo límite ({} ms)", setup_timeout.count());
        co_return result;
    }
    if (failure) {
        impl->close_socket();
        result.error = std::move(*failure);
        co_return result;
    }

    impl->ws.read_message_max(kMaxWsMessageBytes);
    // Control frames reach the reader at once, not with the next message.
    auto* raw = impl.get();
    impl->ws.control_callback([raw](websocket::frame_type kind, beast::string_view payload) {
        const auto k = kind == websocket::frame_type::ping   ? WsFrameKind::Ping
                       : kind == websocket::frame_type::pong ? WsFrameKind::Pong
                                                             : WsFrameKind::Close;
        if (k == WsFrameKind::Close) raw->close_seen = true;
        push_frame(*raw, k, std::string(payload));
    });
    asio::co_spawn(impl->strand, read_pump(impl), PumpDone{impl});
    result.connection = std::make_shared<WsConnection>(impl);
    co_return result;
}

}  // namespace

WsConnection::WsConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsConnection::~WsConnection() { abort(); }

asio::awaitable<WsConnectResult> WsConnection::connect(std::string url, std::chrono::milliseconds setup_timeout) {
    auto target = parse_url(url);
    if (!target) co_return WsConnectResult{nullptr, false, target.error()};
    auto ctx = make_tls_context();
    if (!ctx) co_return WsConnectResult{nullptr, false, ctx.error()};

    // The connection's own strand is not the caller's task executor: that one
    // drops every job once its task is cancelled, and the socket must still
    // be closed then (abort() and the reader's end run on this strand).
    auto executor = shell::ungated_executor(co_await asio::this_coro::executor);
    auto impl = std::make_shared<Impl>(asio::make_strand(executor), std::move(ctx).value());
    auto work = run_connect(impl, std::move(target).value(), setup_timeout);
    auto strand = impl->strand;
    WsConnectResult result = co_await asio::co_spawn(strand, std::move(work), asio::use_awaitable);
    co_return result;
}

asio::awaitable<WsFrame> WsConnection::read() {
    if (impl_->reader_done) co_return WsFrame{WsFrameKind::End, {}};
    std::optional<WsFrame> frame = co_await impl_->frames_rx.recv();
    if (!frame) frame = WsFrame{WsFrameKind::End, {}};
    if (frame->kind == WsFrameKind::End || frame->kind == WsFrameKind::Error) impl_->reader_done = true;
    co_return std::move(*frame);
}

asio::awaitable<Status> WsConnection::send_text(std::string text) {
    return enqueue_write(impl_, WriteKind::Text, std::move(text));
}

asio::awaitable<Status> WsConnection::send_pong(std::string payload) {
    return enqueue_write(impl_, WriteKind::Pong, std::move(payload));
}

asio::awaitable<Status> WsConnection::close() { return enqueue_write(impl_, WriteKind::Close, {}); }

void WsConnection::abort() {
    asio::post(impl_->strand, [impl = impl_] {
        impl->broken = true;
        impl->close_socket();
    });
}

}  // namespace halvorix::quon::net
