// The HTTPS transport: the only translation unit of the client side that
// instantiates Beast and Asio's SSL layer (they cost a minute of compile time
// each time they are included).

#include "quon/net/url.hpp"
#include "quon/net/https_client.hpp"
#include "shell/runtime/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <charconv>
#include <mutex>

namespace halvorix::quon::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::mutex& test_ca_mutex() {
    static std::mutex m;
    return m;
}
std::vector<std::string>& test_cas() {
    static std::vector<std::string> cas;
    return cas;
}

using Target = UrlTarget;

Result<Target> parse_url(std::string_view url) { return parse_secure_url(url, "https"); }

http::verb to_verb(HttpMethod m) {
    switch (m) {
        case HttpMethod::Get: return http::verb::get;
        case HttpMethod::Post: return http::verb::post;
        case HttpMethod::Put: return http::verb::put;
        case HttpMethod::Delete: return http::verb::delete_;
    }
    return http::verb::get;
}

// Everything one request owns. Shared with the deadline's handler, which may
// still be queued when the request coroutine has already finished.
struct Connection {
    Connection(const asio::any_io_executor& ex, ssl::context& ctx) : resolver(ex), stream(ex, ctx), timer(ex) {}
    tcp::resolver resolver;
    ssl::stream<tcp::socket> stream;
    asio::steady_timer timer;
    bool timed_out = false;
    bool finished = false;
};

}  // namespace

struct HttpsClient::Impl {
    explicit Impl(HttpClientOptions o) : options(std::move(o)), ctx(ssl::context::tls_client) {}
    HttpClientOptions options;
    ssl::context ctx;
};

HttpsClient::HttpsClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpsClient::~HttpsClient() = default;

const HttpClientOptions& HttpsClient::options() const { return impl_->options; }

void add_trusted_ca_for_testing(std::string pem) {
    std::lock_guard lock(test_ca_mutex());
    test_cas().push_back(std::move(pem));
}

std::vector<std::string> trusted_cas_for_testing() {
    std::lock_guard lock(test_ca_mutex());
    return test_cas();
}

Result<std::shared_ptr<const HttpsClient>> HttpsClient::create(HttpClientOptions options) {
    try {
        auto impl = std::make_shared<Impl>(std::move(options));
        // The context is configured completely before any stream is made
        // from it: SSL_new copies the verify mode at that moment.
        impl->ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                              ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        impl->ctx.set_default_verify_paths();
        impl->ctx.set_verify_mode(ssl::verify_peer);
        if (!impl->options.extra_ca_pem.empty())
            impl->ctx.add_certificate_authority(asio::buffer(impl->options.extra_ca_pem));
        {
            std::lock_guard lock(test_ca_mutex());
            for (const auto& pem : test_cas()) impl->ctx.add_certificate_authority(asio::buffer(pem));
        }
        return std::shared_ptr<const HttpsClient>(std::make_shared<HttpsClient>(std::move(impl)));
    } catch (const boost::system::system_error& e) {
        return err(fmt::format("no se pudo preparar el cliente HTTPS: {}", e.code().message()));
    }
}

namespace {

std::string timeout_text(const HttpClientOptions& o) {
    return fmt::format("la petición HTTP superó el tiempo límite ({} ms)", o.total_timeout ? o.total_timeout->count() : 0);
}

std::string handshake_text(ssl::stream<tcp::socket>& stream, const error_code& ec) {
    return tls_handshake_text(stream.native_handle(), ec.message());
}

asio::awaitable<Result<HttpResponse>> run_request(std::shared_ptr<HttpsClient::Impl> impl, HttpRequest request,
                                                  Target target) {
    const auto& options = impl->options;
    auto ex = co_await asio::this_coro::executor;  // a strand of the caller's executor
    auto conn = std::make_shared<Connection>(ex, impl->ctx);

    if (options.total_timeout) {
        conn->timer.expires_after(*options.total_timeout);
        conn->timer.async_wait([conn](const error_code& ec) {
            if (ec || conn->finished) return;
            conn->timed_out = true;
            conn->resolver.cancel();
            error_code ignored;
            conn->stream.lowest_layer().close(ignored);
        });
    }
    struct Finish {
        Connection& c;
        ~Finish() {
            c.finished = true;
            c.timer.cancel();
            error_code ignored;
            c.stream.lowest_layer().close(ignored);
        }
    } finish{*conn};

    auto [rec, endpoints] = co_await conn->resolver.async_resolve(target.host, target.port, use_tuple);
    if (conn->timed_out) co_return err(timeout_text(options));
    if (rec) co_return err(fmt::format("no se pudo resolver el servidor {}: {}", target.host, rec.message()));

    // Per stream, in this order: verification mode, SNI, name check.
    conn->stream.set_verify_mode(ssl::verify_peer);
    if (auto failed = set_tls_peer_name(conn->stream.native_handle(), target)) co_return err(std::move(*failed));

    auto [cec, endpoint] = co_await asio::async_connect(conn->stream.lowest_layer(), endpoints, use_tuple);
    (void)endpoint;
    if (conn->timed_out) co_return err(timeout_text(options));
    if (cec) co_return err(fmt::format("no se pudo conectar con {}: {}", target.host, cec.message()));

    auto [hec] = co_await conn->stream.async_handshake(ssl::stream_base::client, use_tuple);
    if (conn->timed_out) co_return err(timeout_text(options));
    if (hec) co_return err(handshake_text(conn->stream, hec));

    http::request<http::string_body> msg{to_verb(request.method), target.path, 11};
    msg.set(http::field::host, target.host_header);
    msg.set(http::field::user_agent, "halvorix");
    for (auto& [name, value] : request.headers) msg.insert(name, value);
    if (!request.body.empty() || request.method == HttpMethod::Post || request.method == HttpMethod::Put) {
        msg.body() = std::move(request.body);
        msg.prepare_payload();
    }
    auto [wec, written] = co_await http::async_write(conn->stream, msg, use_tuple);
    (void)written;
    if (conn->timed_out) co_return err(timeout_text(options));
    if (wec) co_return err(fmt::format("no se pudo enviar la petición: {}", wec.message()));

    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(options.body_limit);
    auto [rhec, header_bytes] = co_await http::async_read_header(conn->stream, buffer, parser, use_tuple);
    (void)header_bytes;
    if (conn->timed_out) co_return err(timeout_text(options));
    // A declared length over the limit is found with the header: the status
    // and headers still count, the body does not.
    const bool over_limit = rhec == http::error::body_limit && parser.is_header_done();
    if (rhec && !over_limit) co_return err(fmt::format("no se pudo leer la respuesta: {}", rhec.message()));

    HttpResponse response;
    {
        const auto& head = parser.get();
        response.status = head.result_int();
        response.reason = std::string(head.reason());
        for (const auto& field : head) response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }

    if (over_limit) {
        response.body_error = fmt::format("la respuesta supera el límite de {} bytes", options.body_limit);
    } else if (!parser.is_done()) {
        auto [bec, body_bytes] = co_await http::async_read(conn->stream, buffer, parser, use_tuple);
        (void)body_bytes;
        // A server that ends a body delimited by the connection's end without
        // a TLS close_notify: take what arrived as the whole body.
        if (bec == ssl::error::stream_truncated && parser.need_eof() && !conn->timed_out) {
            error_code eof_ec;
            parser.put_eof(eof_ec);
            bec = eof_ec;
        }
        if (conn->timed_out) response.body_error = timeout_text(options);
        else if (bec == http::error::body_limit)
            response.body_error = fmt::format("la respuesta supera el límite de {} bytes", options.body_limit);
        else if (bec) response.body_error = fmt::format("se cortó la respuesta: {}", bec.message());
    }
    if (!response.body_error) response.body = std::move(parser.get().body());
    co_return response;
}

// co_spawn wants a default-constructible result.
asio::awaitable<std::optional<Result<HttpResponse>>> run_request_boxed(std::shared_ptr<HttpsClient::Impl> impl,
                                                                       HttpRequest request, Target target) {
    auto result = co_await run_request(std::move(impl), std::move(request), std::move(target));
    co_return std::optional<Result<HttpResponse>>(std::move(result));
}

}  // namespace

asio::awaitable<Result<HttpResponse>> HttpsClient::send(HttpRequest request) const {
    // Refused before anything leaves the process: nothing is resolved or
    // connected for a request that cannot be sent as it is.
    for (const auto& [name, value] : request.headers)
        if (auto bad = invalid_header_value(name, value)) co_return err(std::move(*bad));
    auto target = parse_url(request.url);
    if (!target) co_return err(target.error());

    // The request runs on a strand that no task gates: a cancelled caller's
    // executor would drop the request's remaining steps (its deadline and the
    // close of its socket among them). The caller's cancellation still
    // reaches the request through co_spawn and ends it at once.
    auto executor = shell::ungated_executor(co_await asio::this_coro::executor);
    auto strand = asio::make_strand(executor);
    auto work = run_request_boxed(impl_, std::move(request), std::move(target).value());
    auto boxed = co_await asio::co_spawn(strand, std::move(work), asio::use_awaitable);
    co_return std::move(*boxed);
}

}  // namespace halvorix::quon::net
