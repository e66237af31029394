// The fake exchange's HTTPS transport: the only Beast translation unit of the
// test side.

#include "fake_exchange/https_server.hpp"
#include "fake_exchange/ws_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <thread>

namespace halvorix::fake {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

// Each awaited operation hands back its error_code as the first tuple element instead of throwing,
// so a client that disconnects is an ordinary branch in the coroutines below.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A stalled exchange never answers, but it notices when the client goes:
// its side of the socket closes then, as a real server's would.
asio::awaitable<void> wait_for_peer_close(tcp::socket& socket) {
    // Whatever arrives is read and thrown away, a TLS hello included. The loop ends on a read
    // error, which is also how end of stream is reported.
    char scratch[512];
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), use_tuple);
        (void)n;
        if (ec) co_return;
    }
}

// The coroutine frame owns the socket, while ctx and hooks are references into Impl and must
// outlive it. Requests on one connection are served in turn: the next is not read until the
// previous answer has been written.
asio::awaitable<void> session(tcp::socket socket, ssl::context& ctx, ServerHooks& hooks) {
    ssl::stream<tcp::socket> stream(std::move(socket), ctx);
    // A local destructor covers the co_returns, the breaks and a frame destroyed while still
    // suspended, so on_close fires once per session whichever way it ends.
    struct Closed {
        ServerHooks& hooks;
        ~Closed() {
            if (hooks.on_close) hooks.on_close();
        }
    } closed{hooks};
    if (hooks.stall_handshake && hooks.stall_handshake()) {
        co_await wait_for_peer_close(stream.next_layer());
        co_return;
    }
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
    if (hec) co_return;

    // The buffer outlives the loop body because a read may take in the start of the next request,
    // which the following pass then parses. The parser is made anew each time since it handles a
    // single message.
    boost::beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        // 64 << 20 is 67108864 bytes (64 MiB). A larger body makes the read fail, which ends the
        // session without an answer.
        parser.body_limit(64u << 20);
        auto [rec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
        (void)n;
        if (rec) co_return;
        auto msg = parser.release();
        const bool client_keep_alive = msg.keep_alive();

        // The path is compared without its query: "/ws?x=1" is cut at the '?' to "/ws", and a
        // target without one is kept whole because find returns npos. With no upgrade hook, or
        // another path, the request goes on to handle.
        if (hooks.ws.upgrade && boost::beast::websocket::is_upgrade(msg) &&
            msg.target().substr(0, msg.target().find('?')) == hooks.ws.path) {
            const WsUpgrade decision = hooks.ws.upgrade(std::string_view(msg.target().data(), msg.target().size()));
            if (decision == WsUpgrade::Stall) {
                co_await wait_for_peer_close(stream.next_layer());
                co_return;
            }
            if (decision == WsUpgrade::Accept) {
                // Stream and request are moved away, so nothing here may use them afterwards.
                // Awaiting the call, not spawning it, holds on_close back until the WebSocket
                // session is over.
                co_await run_ws_session(std::move(stream), std::move(msg), hooks.ws);
                co_return;
            }
            http::response<http::string_body> res{http::status::service_unavailable, 11};
            res.body() = "stream refused";
            res.keep_alive(false);
            res.prepare_payload();
            co_await http::async_write(stream, res, use_tuple);
            break;
        }

        ServerRequest request;
        request.method = std::string(msg.method_string());
        request.target = std::string(msg.target());
        for (const auto& field : msg) request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        request.body = std::move(msg.body());
        // The hook runs synchronously on the io_context's thread, so time spent inside it holds up
        // the other connections. A reply's delay is waited on a timer instead and slows this
        // connection alone.
        ServerReply reply = hooks.handle(std::move(request));

        // The order sets precedence: a stalled reply ignores delay and raw, and a raw reply still
        // waits out its delay.
        if (reply.stall) {
            co_await wait_for_peer_close(stream.next_layer());
            co_return;
        }
        if (reply.delay.count() > 0) {
            asio::steady_timer timer(co_await asio::this_coro::executor, reply.delay);
            co_await timer.async_wait(use_tuple);
        }
        // Closing the TCP socket directly skips the TLS shutdown, so the client sees the
        // connection cut off instead of ended cleanly.
        if (reply.raw) {
            co_await asio::async_write(stream, asio::buffer(*reply.raw), use_tuple);
            error_code ignored;
            stream.lowest_layer().close(ignored);
            co_return;
        }
        http::response<http::string_body> res;
        res.version(11);
        res.result(reply.status);
        // insert keeps repeated names as separate fields, where set would leave just the last one.
        for (auto& [name, value] : reply.headers) res.insert(name, value);
        res.body() = std::move(reply.body);
        // A reply that says "Connection: close" ends the connection after it.
        bool close_after = false;
        for (const auto& [name, value] : reply.headers)
            close_after = close_after || (boost::beast::iequals(name, "connection") && boost::beast::iequals(value, "close"));
        const bool keep_alive = client_keep_alive && !close_after;
        res.keep_alive(keep_alive);
        // Content-Length is computed from the body, so this has to follow the assignment of
        // res.body().
        res.prepare_payload();
        auto [wec, written] = co_await http::async_write(stream, res, use_tuple);
        (void)written;
        if (wec || !keep_alive) break;
    }
    co_await stream.async_shutdown(use_tuple);
}

}  // namespace

struct HttpsServer::Impl {
    Impl(const std::string& cert_chain_pem, const std::string& key_pem, ServerHooks h)
        : ctx(ssl::context::tls_server), hooks(std::move(h)), acceptor(ioc) {
        ctx.use_certificate_chain(asio::buffer(cert_chain_pem));
        ctx.use_private_key(asio::buffer(key_pem), ssl::context::pem);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
            // Closing the acceptor ends the loop. Other accept errors concern a single connection
            // attempt and are skipped.
            if (ec) {
                if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
                continue;
            }
            if (hooks.on_accept) hooks.on_accept();
            if (!hooks.nagle) {
                error_code ignored;
                socket.set_option(tcp::no_delay(true), ignored);
            }
            asio::co_spawn(ioc, session(std::move(socket), ctx, hooks), asio::detached);
        }
    }

    // Declared in this order so that the io_context (and with it every
    // session still pending) goes before the TLS context it uses.
    ssl::context ctx;
    // Hooks must also outlive the io_context: destroying it releases suspended sessions, whose
    // destructors call on_close.
    ServerHooks hooks;
    asio::io_context ioc;
    tcp::acceptor acceptor;
    std::thread thread;
    std::uint16_t port = 0;
    bool stopped = false;
};

HttpsServer::HttpsServer(std::uint16_t port, const std::string& cert_chain_pem, const std::string& key_pem,
                         ServerHooks hooks)
    : impl_(std::make_unique<Impl>(cert_chain_pem, key_pem, std::move(hooks))) {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    // The accept loop is queued before the thread starts, since run() returns at once when the
    // io_context has no work.
    asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

HttpsServer::~HttpsServer() { stop(); }

std::uint16_t HttpsServer::port() const { return impl_->port; }

// Joining first means that no other thread touches the acceptor when it is closed. Hooks run on
// the joined thread, so they must not call this. Repeated calls return early, which lets the
// destructor follow an explicit stop().
void HttpsServer::stop() {
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->ioc.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    error_code ignored;
    impl_->acceptor.close(ignored);
}

}  // namespace halvorix::fake
