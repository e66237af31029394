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

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <vector>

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

using SessionPtr = std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)>;

// One TLS connection to an origin; between requests it waits in the pool.
struct Connection {
    Connection(const asio::any_io_executor& ex, ssl::context& ctx, std::shared_ptr<const void> owner)
        : owner(std::move(owner)), stream(ex, ctx) {}
    // The client whose TLS context the stream uses: a pooled connection may
    // be closed when its io_context goes, after the client itself is gone.
    std::shared_ptr<const void> owner;
    ssl::stream<tcp::socket> stream;
    std::chrono::steady_clock::time_point idle_since;
};

// An idle connection is kept no longer than this: servers drop idle
// keep-alive connections after about a minute.
constexpr std::chrono::seconds kIdleLifetime{50};

// True while nothing arrived on an idle connection and the peer has not
// closed it: the connection can carry the next request. (Anything readable
// on an idle connection is the peer's close or close_notify.)
bool idle_and_open(Connection& c) {
    if (!c.stream.lowest_layer().is_open()) return false;
    char byte = 0;
    const ssize_t n = ::recv(c.stream.lowest_layer().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The idle connections of every client, per io_context: a service of that
// io_context, so that no connection outlives it (its sockets are bound to
// it). Keyed by client and origin ("host:port").
class ConnectionPool : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit ConnectionPool(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

    std::unique_ptr<Connection> take(std::uint64_t client, const std::string& origin) {
        std::vector<std::unique_ptr<Connection>> retired;  // closed outside the lock
        std::unique_ptr<Connection> found;
        {
            std::lock_guard lock(mu_);
            auto it = idle_.find({client, origin});
            if (it == idle_.end()) return nullptr;
            const auto now = std::chrono::steady_clock::now();
            while (!it->second.empty() && !found) {
                auto c = std::move(it->second.back());
                it->second.pop_back();
                if (now - c->idle_since < kIdleLifetime && idle_and_open(*c)) found = std::move(c);
                else retired.push_back(std::move(c));
            }
        }
        return found;
    }

    void put(std::uint64_t client, const std::string& origin, std::unique_ptr<Connection> c, std::size_t max_idle) {
        std::unique_ptr<Connection> retired;
        std::lock_guard lock(mu_);
        if (shut_down_) return;
        auto& list = idle_[{client, origin}];
        c->idle_since = std::chrono::steady_clock::now();
        list.push_back(std::move(c));
        if (list.size() > max_idle) {
            retired = std::move(list.front());
            list.erase(list.begin());
        }
    }

private:
    void shutdown() override {
        std::map<std::pair<std::uint64_t, std::string>, std::vector<std::unique_ptr<Connection>>> idle;
        {
            std::lock_guard lock(mu_);
            shut_down_ = true;
            idle.swap(idle_);
        }
    }

    std::mutex mu_;
    bool shut_down_ = false;
    std::map<std::pair<std::uint64_t, std::string>, std::vector<std::unique_ptr<Connection>>> idle_;
};

std::atomic<std::uint64_t> next_client_id{1};

}  // namespace

struct HttpsClient::Impl {
    explicit Impl(HttpClientOptions o) : options(std::move(o)), ctx(ssl::context::tls_client) {}
    HttpClientOptions options;
    ssl::context ctx;
    const std::uint64_t id = next_client_id.fetch_add(1);

    // The last resumable TLS session per origin: a new connection resumes
    // it and saves the certificate exchange.
    std::mutex sessions_mu;
    std::map<std::string, SessionPtr> sessions;

    void resume_session(SSL* ssl, const std::string& origin) {
        std::lock_guard lock(sessions_mu);
        if (auto it = sessions.find(origin); it != sessions.end()) SSL_set_session(ssl, it->second.get());
    }
    void keep_session(SSL* ssl, const std::string& origin) {
        SessionPtr session(SSL_get1_session(ssl), &SSL_SESSION_free);
        if (!session || !SSL_SESSION_is_resumable(session.get())) return;
        std::lock_guard lock(sessions_mu);
        sessions.insert_or_assign(origin, std::move(session));
    }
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

// One request's state, shared with its deadline's handler (which may still
// be queued when the request coroutine has already finished). Both run on
// the request's strand.
struct Attempt {
    explicit Attempt(const asio::any_io_executor& strand) : resolver(strand), timer(strand) {}
    tcp::resolver resolver;
    asio::steady_timer timer;
    std::unique_ptr<Connection> conn;
    bool timed_out = false;
    bool finished = false;

    // Closes the socket; an operation in flight on it then fails. The
    // connection object stays until the request lets go of it.
    void close_socket() {
        if (!conn) return;
        error_code ignored;
        conn->stream.lowest_layer().close(ignored);
    }
    // Retires the connection (no operation in flight on it).
    void close() {
        close_socket();
        conn.reset();
    }
};

bool is_idempotent(HttpMethod m) { return m == HttpMethod::Get; }

// A fresh connection to the origin: resolve, connect, TLS (resuming the
// origin's last session when there is one). None and the error text.
asio::awaitable<std::optional<std::string>> open_connection(std::shared_ptr<HttpsClient::Impl> impl, Attempt& a,
                                                            const Target& target, const std::string& origin,
                                                            asio::any_io_executor io) {
    auto [rec, endpoints] = co_await a.resolver.async_resolve(target.host, target.port, use_tuple);
    if (a.timed_out) co_return timeout_text(impl->options);
    if (rec) co_return fmt::format("no se pudo resolver el servidor {}: {}", target.host, rec.message());

    a.conn = std::make_unique<Connection>(io, impl->ctx, impl);
    auto& stream = a.conn->stream;
    // Per stream, in this order: verification mode, SNI and name check.
    stream.set_verify_mode(ssl::verify_peer);
    if (auto failed = set_tls_peer_name(stream.native_handle(), target)) co_return std::move(*failed);
    impl->resume_session(stream.native_handle(), origin);

    auto [cec, endpoint] = co_await asio::async_connect(stream.lowest_layer(), endpoints, use_tuple);
    (void)endpoint;
    if (a.timed_out) co_return timeout_text(impl->options);
    if (cec) co_return fmt::format("no se pudo conectar con {}: {}", target.host, cec.message());
    error_code ignored;
    stream.lowest_layer().set_option(tcp::no_delay(true), ignored);

    auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
    if (a.timed_out) co_return timeout_text(impl->options);
    if (hec) co_return handshake_text(stream, hec);
    co_return std::nullopt;
}

asio::awaitable<Result<HttpResponse>> run_request(std::shared_ptr<HttpsClient::Impl> impl, HttpRequest request,
                                                  Target target) {
    const auto& options = impl->options;
    const asio::any_io_executor strand = co_await asio::this_coro::executor;
    // Sockets are bound to the io_context itself: a kept connection serves
    // later requests on other strands.
    const asio::any_io_executor io = shell::ungated_executor(strand);
    auto& pool = asio::use_service<ConnectionPool>(asio::query(io, asio::execution::context));
    const std::string origin = target.host + ":" + target.port;
    const HttpMethod method = request.method;

    auto a = std::make_shared<Attempt>(strand);
    if (options.total_timeout) {
        a->timer.expires_after(*options.total_timeout);
        a->timer.async_wait([a](const error_code& ec) {
            if (ec || a->finished) return;
            a->timed_out = true;
            a->resolver.cancel();
            a->close_socket();
        });
    }
    // Whatever way the request ends, its connection closes unless it went
    // back to the pool (any error retires it).
    struct Finish {
        Attempt& a;
        ~Finish() {
            a.finished = true;
            a.timer.cancel();
            a.close();
        }
    } finish{*a};

    http::request<http::string_body> msg{to_verb(request.method), target.path, 11};
    msg.set(http::field::host, target.host_header);
    msg.set(http::field::user_agent, "halvorix");
    for (auto& [name, value] : request.headers) msg.insert(name, value);
    if (!request.body.empty() || request.method == HttpMethod::Post || request.method == HttpMethod::Put) {
        msg.body() = std::move(request.body);
        msg.prepare_payload();
    }

    boost::beast::flat_buffer buffer;
    std::optional<http::response_parser<http::string_body>> parser;
    bool over_limit = false;
    for (int round = 0;; ++round) {
        // A kept connection first; a fresh one when none is left, or when a
        // kept one turned out dead before the answer began (GET only, once:
        // a request that changes something is never sent twice).
        bool reused = false;
        if (round == 0) {
            a->conn = pool.take(impl->id, origin);
            reused = a->conn != nullptr;
        }
        if (!reused) {
            std::optional<std::string> failed = co_await open_connection(impl, *a, target, origin, io);
            if (failed) co_return err(std::move(*failed));
        }
        const bool may_retry = reused && is_idempotent(method);

        auto [wec, written] = co_await http::async_write(a->conn->stream, msg, use_tuple);
        (void)written;
        if (a->timed_out) co_return err(timeout_text(options));
        if (wec && may_retry) {
            a->close();
            continue;
        }
        if (wec) co_return err(fmt::format("no se pudo enviar la petición: {}", wec.message()));

        buffer.clear();
        parser.emplace();
        parser->header_limit(64 * 1024);
        parser->body_limit(options.body_limit);
        auto [rhec, header_bytes] = co_await http::async_read_header(a->conn->stream, buffer, *parser, use_tuple);
        (void)header_bytes;
        if (a->timed_out) co_return err(timeout_text(options));
        // A declared length over the limit is found with the header: the
        // status and headers still count, the body does not.
        over_limit = rhec == http::error::body_limit && parser->is_header_done();
        if (rhec && !over_limit && may_retry && !parser->got_some() && buffer.size() == 0) {
            a->close();
            continue;
        }
        if (rhec && !over_limit) co_return err(fmt::format("no se pudo leer la respuesta: {}", rhec.message()));
        break;
    }

    HttpResponse response;
    {
        const auto& head = parser->get();
        response.status = head.result_int();
        response.reason = std::string(head.reason());
        for (const auto& field : head) response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }

    if (over_limit) {
        response.body_error = fmt::format("la respuesta supera el límite de {} bytes", options.body_limit);
    } else if (!parser->is_done()) {
        auto [bec, body_bytes] = co_await http::async_read(a->conn->stream, buffer, *parser, use_tuple);
        (void)body_bytes;
        // A server that ends a body delimited by the connection's end without
        // a TLS close_notify: take what arrived as the whole body.
        if (bec == ssl::error::stream_truncated && parser->need_eof() && !a->timed_out) {
            error_code eof_ec;
            parser->put_eof(eof_ec);
            bec = eof_ec;
        }
        if (a->timed_out) response.body_error = timeout_text(options);
        else if (bec == http::error::body_limit)
            response.body_error = fmt::format("la respuesta supera el límite de {} bytes", options.body_limit);
        else if (bec) response.body_error = fmt::format("se cortó la respuesta: {}", bec.message());
    }
    if (!response.body_error) {
        const bool keep = parser->is_done() && parser->keep_alive() && !parser->need_eof() && buffer.size() == 0 &&
                          !a->timed_out && options.max_idle_per_origin > 0;
        impl->keep_session(a->conn->stream.native_handle(), origin);
        response.body = std::move(parser->get().body());
        if (keep) {
            a->finished = true;
            a->timer.cancel();
            pool.put(impl->id, origin, std::move(a->conn), options.max_idle_per_origin);
        }
    }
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
