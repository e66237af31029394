#pragma once
// The fake exchange: a real HTTPS server on 127.0.0.1 that speaks the REST
// paths the program calls, checks signed requests the way the exchange does,
// records every request, and can be told to answer, delay or stall.
//
// Routes are a table of handlers keyed by method and path; tests add their
// own with route(). Scripted replies (script()) take precedence over routes
// for the next request(s) of a path. Handlers run on the server's thread.

#include "fake_exchange/fake_stream.hpp"
#include "fake_exchange/https_server.hpp"
#include "fake_exchange/test_pki.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorix::fake {

struct FakeRequest {
    std::string method;
    std::string path;
    std::string query;  // raw, as sent
    std::vector<std::pair<std::string, std::string>> params;  // query, percent-decoded
    quon::net::HttpHeaders headers;
    std::string body;
    std::int64_t received_unix_ms = 0;  // the fake's own clock, skew included

    const std::string* header(std::string_view name) const;
    std::optional<std::string> param(std::string_view name) const;
};

using FakeReply = ServerReply;
using FakeHandler = std::function<FakeReply(const FakeRequest&)>;

// A JSON answer; `error_reply` is the exchange's {"code":..,"msg":..} body.
FakeReply json_reply(unsigned status, std::string body);
FakeReply error_reply(unsigned status, std::int64_t code, std::string_view msg);

enum class FakeCertificate {
    Trusted,    // signed by the shared test CA, names localhost and 127.0.0.1
    WrongHost,  // signed by the shared test CA, names another host only
    Untrusted,  // right names, signed by a CA nobody trusts
};

struct FakeExchangeOptions {
    std::uint16_t port = 0;  // 0: ephemeral
    FakeCertificate certificate = FakeCertificate::Trusted;
    std::string api_key = "fake-api-key";
    std::string api_secret = "fake-api-secret";
    // For FakeCertificate::Untrusted: the CA to use (a fresh one when null).
    std::shared_ptr<const TestPki> untrusted_pki;
    // Leaves Nagle's algorithm on the accepted sockets (see ServerHooks).
    bool nagle = false;
};

class FakeExchange {
public:
    explicit FakeExchange(FakeExchangeOptions options = {});
    ~FakeExchange();
    FakeExchange(const FakeExchange&) = delete;
    FakeExchange& operator=(const FakeExchange&) = delete;

    std::uint16_t port() const;
    // "https://127.0.0.1:<port>"
    std::string origin() const;
    // "wss://127.0.0.1:<port>/ws": the stream side on the same port.
    std::string ws_url() const;
    FakeStream& stream() { return *stream_; }
    // The CA that signed the trusted certificates (PEM and file).
    static const TestPki& pki() { return shared_test_pki(); }

    // Adds or replaces the handler of (method, path).
    void route(std::string method, std::string path, FakeHandler handler);
    // The next `times` requests of `path` (any method) get `reply`.
    void script(std::string path, FakeReply reply, int times = 1);
    // Stalls every request after reading it / every connection before its
    // TLS handshake.
    void set_stall_requests(bool on);
    void set_stall_handshakes(bool on);

    // The fake's clock: the system's (or the given source's) plus this skew.
    // A test on a manual clock hands its wall clock here, so that signed
    // timestamps stay inside the request window however long the test runs.
    void set_clock_skew_ms(std::int64_t skew);
    void set_wall_clock(std::function<std::int64_t()> wall_ms);
    std::int64_t now_ms() const;

    // The key pair the signed paths accept.
    void set_credentials(std::string api_key, std::string api_secret);

    // Signed-request check as the exchange does it: the error answer, or none
    // when the request is properly signed.
    std::optional<FakeReply> check_signed(const FakeRequest& request) const;

    std::vector<FakeRequest> requests() const;
    std::size_t request_count() const;
    void clear_requests();
    // Waits until at least `n` requests were recorded.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
    // TCP connections accepted so far / still open on the fake's side.
    std::size_t connections() const;
    std::size_t open_sockets() const;
    std::set<std::string> listen_keys() const;

private:
    FakeReply handle(ServerRequest request);
    std::int64_t wall_locked() const;  // mu_ held
    void install_default_routes();

    mutable std::mutex mu_;
    mutable std::condition_variable recorded_;
    FakeExchangeOptions options_;
    std::map<std::pair<std::string, std::string>, FakeHandler> routes_;
    std::map<std::string, std::deque<FakeReply>> scripts_;
    std::vector<FakeRequest> requests_;
    std::set<std::string> listen_keys_;
    std::uint64_t next_listen_key_ = 1;
    std::int64_t skew_ms_ = 0;
    std::function<std::int64_t()> wall_ms_;
    bool stall_requests_ = false;
    bool stall_handshakes_ = false;
    std::size_t connections_ = 0;
    std::size_t open_sockets_ = 0;
    std::unique_ptr<FakeStream> stream_ = std::make_unique<FakeStream>();  // outlives the server
    std::unique_ptr<HttpsServer> server_;
};

// "a%20b" -> "a b"; '+' stays '+'. Malformed escapes are kept as they are.
std::string percent_decode(std::string_view s);

}  // namespace halvorix::fake
