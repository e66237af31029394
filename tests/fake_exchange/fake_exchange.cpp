/*
 * Answers the HTTP requests of an in-process HTTPS server in place of the real exchange. The
 * constructor wires the server's callbacks to this object and to the stream; each request then
 * passes through handle(), which parses it, records it, and picks a stall, a scripted reply, a
 * route or a 404, in that order. The default routes serve the clock and the listen keys, and the
 * listen-key ones first go through check_signed(). State shared between test threads and the
 * server sits behind mu_, which is not recursive, so handlers are run after it is released.
 */
#include "fake_exchange/fake_exchange.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <chrono>

namespace halvorix::fake {

namespace {

// ASCII only and independent of the locale; check_signed() uses it to accept a signature sent in
// upper-case hex.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The value 0 to 15 of a hex digit in either case, or -1 for any other character, which
// percent_decode() takes as a malformed escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// HMAC-SHA256 as lower-case hex, high half of each byte first: 32 digest bytes give 64 characters.
// The lower case matters, since check_signed() lowers only the client's side of the comparison.
std::string hmac_hex(std::string_view key, std::string_view message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), digest, &length);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0x0f]);
    }
    return out;
}

// Parses strictly: the number must fill the whole text. "12x", " 12", "+12", an empty text and a
// value beyond 64 bits all give nullopt, while "-12" parses.
std::optional<std::int64_t> to_i64(std::string_view s) {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

std::int64_t system_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits must lie inside the text, so "%41" decodes to "A" while "%4" at the end
        // stays as it is. For a bad escape only the '%' is copied here; the characters after it
        // are looked at again as ordinary input.
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hex_value(s[i + 1]);
            const int lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

const std::string* FakeRequest::header(std::string_view name) const { return quon::net::find_header(headers, name); }

// When a name occurs more than once in the query, the first value wins. A parameter sent without a
// value gives an empty string, which differs from nullopt for one not sent.
std::optional<std::string> FakeRequest::param(std::string_view name) const {
    for (const auto& [n, v] : params)
        if (n == name) return v;
    return std::nullopt;
}

FakeReply json_reply(unsigned status, std::string body) {
    FakeReply r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
    return r;
}

FakeReply error_reply(unsigned status, std::int64_t code, std::string_view msg) {
    return json_reply(status, nlohmann::json{{"code", code}, {"msg", msg}}.dump());
}

// Builds everything the callbacks rely on before the server is created in the last step, because
// the callbacks may then run on the server's thread. They capture this, which is why the object
// can be neither copied nor moved.
FakeExchange::FakeExchange(FakeExchangeOptions options) : options_(std::move(options)) {
    install_default_routes();
    const TestPki& shared = shared_test_pki();
    TestCertificate cert;
    switch (options_.certificate) {
        case FakeCertificate::Trusted: cert = shared.server; break;
        case FakeCertificate::WrongHost: cert = shared.wrong_host; break;
        case FakeCertificate::Untrusted:
            // A CA made on the spot differs from the shared one, so a client that trusts only the
            // shared CA rejects this certificate.
            cert = options_.untrusted_pki ? options_.untrusted_pki->server : make_test_pki("Untrusted test CA").server;
            break;
    }
    ServerHooks hooks;
    hooks.handle = [this](ServerRequest r) { return handle(std::move(r)); };
    hooks.stall_handshake = [this] {
        std::lock_guard lock(mu_);
        return stall_handshakes_;
    };
    hooks.on_accept = [this] {
        std::lock_guard lock(mu_);
        ++connections_;
        ++open_sockets_;
    };
    hooks.on_close = [this] {
        std::lock_guard lock(mu_);
        --open_sockets_;
    };
    hooks.ws = stream_->hooks();
    hooks.nagle = options_.nagle;
    server_ = std::make_unique<HttpsServer>(options_.port, cert.cert_pem, cert.key_pem, std::move(hooks));
}

// The order matters. The market thread is joined first because it pushes to connections; then the
// server stops, so its callbacks no longer reach this object; the peers are released last, while
// the server object and its io_context still exist.
FakeExchange::~FakeExchange() {
    stream_->stop_market();
    server_->stop();
    // The stream's connections hold sockets of the server's io_context.
    stream_->forget_connections();
}

std::uint16_t FakeExchange::port() const { return server_->port(); }
std::string FakeExchange::origin() const { return "https://127.0.0.1:" + std::to_string(port()); }
std::string FakeExchange::ws_url() const { return "wss://127.0.0.1:" + std::to_string(port()) + "/ws"; }

void FakeExchange::route(std::string method, std::string path, FakeHandler handler) {
    std::lock_guard lock(mu_);
    routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

// Appends copies behind replies already queued for the path, so several calls play back in call
// order. A count of zero or less queues nothing.
void FakeExchange::script(std::string path, FakeReply reply, int times) {
    std::lock_guard lock(mu_);
    auto& queue = scripts_[std::move(path)];
    for (int i = 0; i < times; ++i) queue.push_back(reply);
}

void FakeExchange::set_stall_requests(bool on) {
    std::lock_guard lock(mu_);
    stall_requests_ = on;
}

void FakeExchange::set_stall_handshakes(bool on) {
    std::lock_guard lock(mu_);
    stall_handshakes_ = on;
}

void FakeExchange::set_clock_skew_ms(std::int64_t skew) {
    std::lock_guard lock(mu_);
    skew_ms_ = skew;
}

void FakeExchange::set_wall_clock(std::function<std::int64_t()> wall_ms) {
    std::lock_guard lock(mu_);
    wall_ms_ = std::move(wall_ms);
}

// A source given by the test runs with mu_ held, so it must not call back into methods that take
// that lock, such as now_ms(). The skew applies to either source: a wall time of 100000 with a
// skew of -2000 reads 98000.
std::int64_t FakeExchange::wall_locked() const {
    return (wall_ms_ ? wall_ms_() : system_ms()) + skew_ms_;
}

std::int64_t FakeExchange::now_ms() const {
    std::lock_guard lock(mu_);
    return wall_locked();
}

// Both halves change under one lock, and check_signed() copies both under one lock, so a request
// is never checked against the key of one pair and the secret of another.
void FakeExchange::set_credentials(std::string api_key, std::string api_secret) {
    std::lock_guard lock(mu_);
    options_.api_key = std::move(api_key);
    options_.api_secret = std::move(api_secret);
}

std::vector<FakeRequest> FakeExchange::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

std::size_t FakeExchange::request_count() const {
    std::lock_guard lock(mu_);
    return requests_.size();
}

void FakeExchange::clear_requests() {
    std::lock_guard lock(mu_);
    requests_.clear();
}

// Counts the requests held now, so clear_requests() starts the count again. Returns true at once
// when enough are already there, and false on timeout.
bool FakeExchange::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return recorded_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

std::size_t FakeExchange::connections() const {
    std::lock_guard lock(mu_);
    return connections_;
}

std::size_t FakeExchange::open_sockets() const {
    std::lock_guard lock(mu_);
    return open_sockets_;
}

std::set<std::string> FakeExchange::listen_keys() const {
    std::lock_guard lock(mu_);
    return listen_keys_;
}

// Checks run in a fixed order (key, presence of a signature, timestamp, window, signature value),
// so a request with several mistakes gets the error of the first. It takes mu_ itself and must be
// called without it; the copies let the hashing run unlocked.
std::optional<FakeReply> FakeExchange::check_signed(const FakeRequest& request) const {
    std::string key, secret;
    std::int64_t now = 0;
    {
        std::lock_guard lock(mu_);
        key = options_.api_key;
        secret = options_.api_secret;
        now = wall_locked();
    }
    const std::string* sent_key = request.header("x-quon-apikey");
    if (!sent_key || sent_key->empty() || *sent_key != key) return error_reply(400, 10072, "Api key info invalid");

    // The signature must come last; it covers the query before it, and the
    // body when there is one.
    constexpr std::string_view marker = "&signature=";
    // Everything after the last marker counts as the signature, so a parameter appended behind it
    // ends up in the compared text and makes the check fail. The leading '&' means a query that
    // starts with "signature=" has no match here.
    const auto at = request.query.rfind(marker);
    if (at == std::string::npos) return error_reply(400, 700002, "Signature for this request is not valid.");
    const std::string_view signed_part = std::string_view(request.query).substr(0, at);
    const std::string_view signature = std::string_view(request.query).substr(at + marker.size());

    const auto timestamp_text = request.param("timestamp");
    const auto timestamp = timestamp_text ? to_i64(*timestamp_text) : std::nullopt;
    if (!timestamp)
        return error_reply(400, -1102, "Mandatory parameter 'timestamp' was not sent, was empty/null, or malformed.");
    std::int64_t recv_window = 5000;
    if (auto w = request.param("recvWindow")) {
        auto parsed = to_i64(*w);
        if (!parsed || *parsed <= 0 || *parsed > 60000) return error_reply(400, 700005, "recvWindow must less than 60000");
        recv_window = *parsed;
    }
    // The window is lopsided: up to 1000 ms ahead of the fake's clock, up to recvWindow behind it.
    // With now at 100000 and the default 5000, timestamps from 95000 to 101000 pass, both ends
    // included.
    if (*timestamp > now + 1000 || now - *timestamp > recv_window)
        return error_reply(400, 700003, "Timestamp for this request is outside of the recvWindow.");

    // Signed over the raw query, still percent-encoded, followed directly by the body with no
    // separator. Decoding first would change the bytes the client signed.
    std::string payload(signed_part);
    payload += request.body;
    const std::string expected = hmac_hex(secret, payload);
    // Lengths are compared first, so the loop never indexes past the end of a short signature.
    bool same = signature.size() == expected.size();
    for (std::size_t i = 0; same && i < expected.size(); ++i) same = lower(signature[i]) == expected[i];
    if (!same) return error_reply(400, 700002, "Signature for this request is not valid.");
    return std::nullopt;
}

// Runs for each request the server hands over. All bookkeeping happens under one lock; the answer
// is worked out afterwards without it.
FakeReply FakeExchange::handle(ServerRequest raw) {
    FakeRequest request;
    request.method = std::move(raw.method);
    const auto q = raw.target.find('?');
    request.path = raw.target.substr(0, q);
    if (q != std::string::npos) request.query = raw.target.substr(q + 1);
    // "a=1&b&c=x=y" gives (a, 1), (b, empty) and (c, x=y): only the first '=' splits, and a
    // missing one means an empty value. Splitting comes before decoding, so an encoded '&' or '='
    // stays part of its value.
    std::string_view rest = request.query;
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        const auto eq = pair.find('=');
        request.params.emplace_back(percent_decode(pair.substr(0, eq)),
                                    eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1)));
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    }
    request.headers = std::move(raw.headers);
    request.body = std::move(raw.body);

    FakeHandler handler;
    std::optional<FakeReply> scripted;
    bool stall = false;
    {
        std::lock_guard lock(mu_);
        request.received_unix_ms = wall_locked();
        requests_.push_back(request);
        stall = stall_requests_;
        // The scripted reply is taken off the queue even when the request is about to be stalled,
        // so a stalled request uses one up.
        if (auto it = scripts_.find(request.path); it != scripts_.end() && !it->second.empty()) {
            scripted = std::move(it->second.front());
            it->second.pop_front();
        }
        // Copied out so that it can run after mu_ is released; the default handlers lock mu_
        // themselves and would deadlock otherwise. A route replaced meanwhile takes effect from
        // the next request.
        if (auto it = routes_.find({request.method, request.path}); it != routes_.end()) handler = it->second;
    }
    // Waiters wake before the reply exists, so wait_for_requests() can return while the client is
    // still waiting for its answer.
    recorded_.notify_all();

    if (stall) {
        FakeReply r;
        r.stall = true;
        return r;
    }
    if (scripted) return std::move(*scripted);
    if (handler) return handler(request);
    return error_reply(404, -5, "Not Found");
}

// Writes the table without locking, which is fine only because the constructor calls it before the
// server exists. Tests replace these entries later through route().
void FakeExchange::install_default_routes() {
    routes_[{"GET", "/api/v3/time"}] = [this](const FakeRequest&) {
        return json_reply(200, nlohmann::json{{"serverTime", now_ms()}}.dump());
    };

    // The user-data stream's listen keys.
    const std::string path = "/api/v3/userDataStream";
    routes_[{"GET", path}] = [this](const FakeRequest& r) {
        // Has to come before the lock, since check_signed() takes mu_ as well.
        if (auto refused = check_signed(r)) return std::move(*refused);
        std::lock_guard lock(mu_);
        nlohmann::json keys = nlohmann::json::array();
        for (const auto& k : listen_keys_) keys.push_back(k);
        return json_reply(200, nlohmann::json{{"listenKey", keys}}.dump());
    };
    routes_[{"POST", path}] = [this](const FakeRequest& r) {
        if (auto refused = check_signed(r)) return std::move(*refused);
        std::lock_guard lock(mu_);
        // The counter keeps keys distinct within one fake, even for two made in the same
        // millisecond. The time comes from system_ms() because now_ms() would lock mu_ a second
        // time.
        const std::string key = "fakelistenkey" + std::to_string(next_listen_key_++) + "x" + std::to_string(system_ms());
        listen_keys_.insert(key);
        return json_reply(200, nlohmann::json{{"listenKey", key}}.dump());
    };
    // Builds the handler for both PUT and DELETE: each demands a known key and echoes it, and only
    // DELETE removes it. The flag is captured by value because the handler outlives this call.
    auto with_key = [this](bool erase) {
        return [this, erase](const FakeRequest& r) {
            if (auto refused = check_signed(r)) return std::move(*refused);
            const auto key = r.param("listenKey");
            std::lock_guard lock(mu_);
            if (!key || !listen_keys_.contains(*key)) return error_reply(400, 730706, "listenKey not exist");
            if (erase) listen_keys_.erase(*key);
            return json_reply(200, nlohmann::json{{"listenKey", *key}}.dump());
        };
    };
    routes_[{"PUT", path}] = with_key(false);
    routes_[{"DELETE", path}] = with_key(true);
}

}  // namespace halvorix::fake
