#pragma once
// A small HTTPS/1.1 client for the exchange's REST API.
//
// Plain interface on purpose: Beast and Asio's SSL layer live only in
// https_client.cpp, so including this header costs next to nothing.
//
// Connections are kept alive per origin: after a complete answer that lets
// the connection stay open, it waits in a small pool (a few per origin, for
// less than a minute) for the next request to the same origin; any error
// retires it. A new connection resumes the origin's last TLS session. A GET
// whose kept connection turns out to be closed before any answer arrived is
// sent once more on a fresh one; any other request never is (an order is
// never sent twice). Every request runs against one total deadline
// (resolve, connect, TLS handshake, write and read together). The peer is
// always verified against the system trust store (OpenSSL's default paths,
// which honour SSL_CERT_FILE), SNI is sent for host names, and the
// certificate must name the host (or carry the IP address as an IP SAN when
// the URL holds an IP literal). Error texts never contain the request's
// address, query or headers.

#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorix::quon::net {

enum class HttpMethod { Get, Post, Put, Delete };
std::string_view method_name(HttpMethod m);  // "GET", "POST", "PUT", "DELETE"

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first header of that name (names compare without regard to case).
const std::string* find_header(const HttpHeaders& headers, std::string_view name);

struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    std::string url;  // https://host[:port]/path[?query]
    HttpHeaders headers;
    std::string body;
};

struct HttpResponse {
    unsigned status = 0;
    std::string reason;  // as the server wrote it
    HttpHeaders headers;
    std::string body;
    // Set when the status line and headers arrived but the body could not be
    // read whole (connection lost, deadline, over the size limit); `body`
    // then holds nothing useful.
    std::optional<std::string> body_error;
};

struct HttpClientOptions {
    // Whole-request deadline; none means no deadline at all.
    std::optional<std::chrono::milliseconds> total_timeout;
    // Largest body accepted; the full symbol catalogue and the all-pairs
    // tickers are a few MiB.
    std::size_t body_limit = 64u << 20;
    // Idle connections kept per origin; 0 closes every connection after its
    // request.
    std::size_t max_idle_per_origin = 4;
    // Extra trusted CA certificates (PEM), on top of the system store. Tests
    // only; the program never sets it.
    std::string extra_ca_pem;
};

class HttpsClient {
public:
    // Fails when the TLS context cannot be set up (e.g. a bad extra CA).
    static Result<std::shared_ptr<const HttpsClient>> create(HttpClientOptions options);

    // Sends one request on a strand of the calling coroutine's io_context
    // (not its task's gated executor: a request whose caller was cancelled
    // is ended and its socket closed all the same). Fails with a
    // text on anything that prevents a response (including an invalid
    // header value, refused before any connection is made); any status is a
    // response.
    boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request) const;

    const HttpClientOptions& options() const;

    struct Impl;
    explicit HttpsClient(std::shared_ptr<Impl> impl);
    ~HttpsClient();

private:
    std::shared_ptr<Impl> impl_;
};

// Adds a CA (PEM) that every client created afterwards trusts, on top of the
// system store. A test hook for the fake exchange; never called by the program.
void add_trusted_ca_for_testing(std::string pem);
// The CAs added so far (the WebSocket client trusts them too).
std::vector<std::string> trusted_cas_for_testing();

// Why a header value cannot be sent (a control character other than tab, or
// DEL), or nothing when it can.
std::optional<std::string> invalid_header_value(std::string_view name, std::string_view value);

// The status as "429 Too Many Requests"; an unregistered status reads
// "<unknown status code>" after its number.
std::string status_text(unsigned status);

}  // namespace halvorix::quon::net
