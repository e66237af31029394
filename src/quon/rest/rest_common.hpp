#pragma once
// What every REST call to the exchange shares: the two HTTP clients, signing
// of private requests, the API-key header, sending with a throttled warning
// on transport failure, reading answers (cool-down after 429/418, Spanish
// error texts from the exchange's error bodies), the offset between the
// local clock and the exchange's, and the user-data-stream request.
//
// Nothing here runs on its own: every operation is awaited by its caller.
// Nothing here logs a secret, a signed query, a signature or a listen key.

#include "common/json_reader.hpp"
#include "common/result.hpp"
#include "quon/net/https_client.hpp"
#include "store/credential_store.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace halvorix::quon::rest {

inline constexpr std::string_view kLogTarget = "halvorix::quon::rest";
inline constexpr std::string_view kApiKeyHeader = "x-quon-apikey";
inline constexpr std::string_view kRecvWindow = "5000";
inline constexpr std::string_view kUserDataStreamPath = "/api/v3/userDataStream";
inline constexpr std::string_view kServerTimePath = "/api/v3/time";
inline constexpr std::string_view kNoCredentialsText = "API keys no configuradas";

// Ordered (name, value) pairs of a query, in the order the endpoint lists them.
using Params = std::vector<std::pair<std::string, std::string>>;

// --- origin and clients ---

// The REST origin: the build's value unless a test replaced it.
std::string rest_base_url();
// Points every following request at another origin (tests and the fake
// exchange; never called by the program). An empty text restores the build's.
void set_rest_base_url_for_testing(std::string origin);

// 10 s total deadline; every REST call except the catalogue uses it.
const std::shared_ptr<const net::HttpsClient>& rest_http_client();
// 30 s total deadline; only the exchange-information request uses it.
const std::shared_ptr<const net::HttpsClient>& catalogue_http_client();

// --- clock offset ---

// The exchange's clock minus ours, in ms, as last measured (0 before that).
extern std::atomic<std::int64_t> clock_offset_ms;

// --- signing ---

// Appends ("recvWindow", "5000") and ("timestamp", now in Unix ms + offset).
void append_signing_params(Params& params);
// name=value pairs joined by '&'; values percent-encoded byte by byte (all but
// A-Z a-z 0-9 - . _ ~, with upper-case hex digits); names as they are.
std::string encode_query(const Params& params);
// HMAC-SHA256 as 64 lower-case hexadecimal digits.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);
// origin + path + "?" + query + "&signature=" + HMAC(secret, query), after
// appending the signing parameters to `params`.
std::string build_signed_url(std::string_view path, std::string_view api_secret, Params params);
// Adds x-quon-apikey with the key trimmed of surrounding white space. A key
// with a control character inside makes the request fail when it is sent.
void set_api_key_header(net::HttpRequest& request, std::string_view api_key);

// --- sending and reading ---

// Sends on `client` (the REST client when none is given). A transport failure
// is logged through the warning throttle under `throttle_key` ("GET /api/v3/x")
// and answered as the client's text, which never holds the address.
boost::asio::awaitable<Result<net::HttpResponse>> send_request(net::HttpRequest request, std::string throttle_key);
boost::asio::awaitable<Result<net::HttpResponse>> send_request(std::shared_ptr<const net::HttpsClient> client,
                                                               net::HttpRequest request, std::string throttle_key);

// The answer's body as JSON, by the common reading steps: 429/418 starts the
// cool-down first; an unreadable body, a rate-limit status, another non-2xx
// status or a body that is not JSON are error texts.
Result<json::StrictValue> read_json_response(const net::HttpResponse& response);

// The same, then `read` (a function json::JsonRef -> Result<T>) turns the
// value into the record; a reader failure is logged and answered like a body
// that is not JSON.
template <class T, class F>
Result<T> read_json_response_as(const net::HttpResponse& response, F&& read);

// Text of a non-2xx answer: "{msg} (código {code})", msg alone,
// "HTTP {status} (código {code})" or "HTTP {status}".
std::string http_error_text(unsigned status, std::string_view body);
// The body's integer member "code" when the body is a JSON object with one
// that fits an i64.
std::optional<std::int64_t> error_body_code(std::string_view body);
// The body's string member "msg" when it is JSON (empty when absent), or the
// body trimmed when it is not JSON (an HTML page, a body nested too deep);
// either quoted through quoted_prefix.
std::string error_body_msg(std::string_view body);
// The most of an error text that is quoted: an answer may be any size.
inline constexpr std::size_t kMaxQuotedErrorBytes = 256;
// `text` whole when it fits kMaxQuotedErrorBytes; else its first bytes up to
// that size, cut before a UTF-8 sequence, followed by "…".
std::string quoted_prefix(std::string_view text);
// The first Retry-After header as whole seconds, if it is a plain number.
std::optional<std::uint64_t> parse_retry_after(const net::HttpHeaders& headers);

// The rate-limit texts, with the status as "429 Too Many Requests".
std::string rate_limited_text(unsigned status, std::int64_t pause_s);
std::string user_stream_rate_limited_text(unsigned status, std::int64_t pause_s);

// --- calls ---

// Unsigned GET of origin + path (+ "?" + query when there are parameters).
boost::asio::awaitable<Result<json::StrictValue>> public_get_json(std::string path, Params params);

// The signed-call steps up to the answer: stored credentials, request slot,
// signed address, API-key header, send. For endpoints that read the answer
// with their own reader.
boost::asio::awaitable<Result<net::HttpResponse>> send_signed(net::HttpMethod method, std::string path,
                                                              Params params);
// send_signed followed by read_json_response.
boost::asio::awaitable<Result<json::StrictValue>> signed_request(net::HttpMethod method, std::string path,
                                                                 Params params);

// "/api/v3/time".
struct ServerTime {
    std::int64_t serverTime = 0;
};
Result<ServerTime> read_server_time(json::JsonRef value);

// The largest offset measure_clock_offset() accepts either way: one day. A
// clock further off than that is a broken answer (or a broken clock), and
// signing with it would fail every request anyway.
inline constexpr std::int64_t kMaxClockOffsetMs = 86'400'000;

// Asks the exchange for its time, stores serverTime - (before + after) / 2 in
// clock_offset_ms and answers it, where before is read once the request slot
// is granted (just before sending) and after once the answer is read; warns once per process when the offset is
// 1001 ms or more either way. An offset beyond kMaxClockOffsetMs is refused
// with an error text (the caller logs it) and the previous offset is kept.
boost::asio::awaitable<Result<std::int64_t>> measure_clock_offset();
// The skew warning's text for an offset, or none when it is small enough.
std::optional<std::string> clock_skew_warning_text(std::int64_t offset_ms);
// Lets the once-per-process skew warning be logged again (tests only).
void reset_clock_skew_warning_for_testing();

// --- user data stream ---

struct UserStreamError {
    bool rejected = false;  // the credentials were refused, missing or unreadable
    std::string text;
};

class UserStreamResult {
public:
    UserStreamResult(json::StrictValue value) : v_(std::move(value)) {}
    UserStreamResult(UserStreamError e) : v_(std::move(e)) {}
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    const json::StrictValue& value() const { return std::get<0>(v_); }
    json::StrictValue& value() { return std::get<0>(v_); }
    const UserStreamError& error() const { return std::get<1>(v_); }

private:
    std::variant<json::StrictValue, UserStreamError> v_;
};

// Whether a non-2xx, non-429/418 answer of the user-data stream means the
// credentials were refused, and the exchange's msg (possibly empty).
UserStreamError classify_user_stream_rejection(unsigned status, std::string_view body);

// Listen keys are bearer secrets of the account: every text of the exchange
// that may quote one is passed through redact_listen_keys before it is
// logged or returned. It replaces with "***" every key remembered here (the
// last 32 the program obtained or sent), the value of any "listenKey=" query
// parameter, and a key-like token (8 or more letters, digits, '-' or '_',
// a digit among them) quoted right after the word "listenKey" (as in
// "listenKey abc1… does not exist"). The word compares without regard to case.
void remember_listen_key(std::string_view key);
std::string redact_listen_keys(std::string text);

// Signed request on "/api/v3/userDataStream": GET lists the listen keys, POST
// creates one, PUT (with the key) prolongs it, DELETE (with the key) closes it.
boost::asio::awaitable<UserStreamResult> user_data_stream_request(net::HttpMethod method,
                                                                  std::optional<std::string> listen_key);
// The same request signed with the given pair instead of the stored one: a
// listen key is closed with the pair that obtained it, also after the stored
// pair was deleted or replaced.
boost::asio::awaitable<UserStreamResult> user_data_stream_request(net::HttpMethod method,
                                                                  std::optional<std::string> listen_key,
                                                                  store::ApiCredentials credentials);

// --- template implementation ---

namespace detail {
void log_unexpected_answer(const std::string& text);
}

template <class T, class F>
Result<T> read_json_response_as(const net::HttpResponse& response, F&& read) {
    auto value = read_json_response(response);
    if (!value) return err(value.error());
    auto record = read(json::JsonRef(value.value()));
    if (!record) {
        auto text = "respuesta inesperada de Quon: " + record.error();
        detail::log_unexpected_answer(text);
        return err(std::move(text));
    }
    return record;
}

}  // namespace halvorix::quon::rest
