/*
 * Builds, signs, sends and reads the exchange's REST requests, and turns failures into texts fit
 * for the log and the user. A call waits for a slot from the rate limiter, builds its URL (with
 * timestamp and HMAC when signed), sends it through a shared client and passes the answer to a
 * reader that starts the cool-down, checks the status and parses the JSON. The measured clock
 * offset is shared by all signed requests, and the remembered listen keys are blanked out of
 * texts. The user data stream has its own path, because its result must also tell whether the
 * credentials were rejected.
 */
#include "quon/rest/rest_common.hpp"

#include "build_config.hpp"
#include "common/text.hpp"
#include "log_throttle/log_throttle.hpp"
#include "rate_limit/rate_limit.hpp"
#include "shell/clock.hpp"
#include "shell/log.hpp"
#include "store/credential_store.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <deque>
#include <mutex>

namespace halvorix::quon::rest {

using net::HttpMethod;
using net::HttpRequest;
using net::HttpResponse;

// Milliseconds to add to the PC clock to get the exchange's time. It stays zero until a
// measurement succeeds, so earlier requests are signed with the PC's own time. Relaxed access is
// enough because no other data is published along with the number.
std::atomic<std::int64_t> clock_offset_ms{0};

namespace {

// A function-local static is built on first use, so the lock exists even when a caller runs during
// static initialisation. The override string below is read and written only while this is held.
std::mutex& origin_mutex() {
    static std::mutex m;
    return m;
}
std::string& origin_override() {
    static std::string s;
    return s;
}

// Null comes back only when both attempts fail. The callers keep the result in a static, so a null
// stays for the life of the process and send_request turns it into an error per request.
std::shared_ptr<const net::HttpsClient> make_client(std::chrono::milliseconds timeout) {
    net::HttpClientOptions options;
    options.total_timeout = timeout;
    auto client = net::HttpsClient::create(options);
    if (client) return client.value();
    log::warn(kLogTarget, "no se pudo crear el cliente HTTP con tiempo límite: {}", client.error());
    // Default settings (no total deadline) rather than no client at all.
    auto fallback = net::HttpsClient::create({});
    if (fallback) return fallback.value();
    log::error(kLogTarget, "no se pudo crear el cliente HTTP: {}", fallback.error());
    return nullptr;
}

std::string method_and_path(HttpMethod method, std::string_view path) {
    return fmt::format("{} {}", net::method_name(method), path);
}

// Both statuses are handled alike: they start the cool-down instead of being read as ordinary
// errors.
bool is_rate_limit_status(unsigned status) { return status == 429 || status == 418; }
bool is_success(unsigned status) { return status >= 200 && status <= 299; }

// Removes every occurrence of `needle` from `text`.
void erase_all(std::string& text, std::string_view needle) {
    // An empty needle is found at every position and erasing it removes nothing, so the loop below
    // would never end.
    if (needle.empty()) return;
    // The search resumes at the same position because the erase has moved the following text
    // there.
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos))
        text.erase(pos, needle.size());
}

// The client's texts never quote the address; this makes sure of it.
std::string without_address(std::string text, const std::string& url) {
    // The full address must go first: with the query removed beforehand it would no longer match,
    // and the origin and path would stay in the text. The second step catches texts that quote
    // only the part after the question mark, which holds the parameters and the signature.
    erase_all(text, url);
    if (const auto q = url.find('?'); q != std::string::npos) erase_all(text, std::string_view(url).substr(q + 1));
    return text;
}

// Set by the first skew warning, so later measurements with the same drift stay silent.
std::atomic<bool> skew_warning_logged{false};

// Bounds the memory and the search time of redact_listen_keys; the 33rd distinct key pushes out
// the oldest.
constexpr std::size_t kRememberedKeys = 32;
constexpr std::string_view kRedacted = "***";

std::mutex& listen_keys_mutex() {
    static std::mutex m;
    return m;
}
// Oldest key first. Touch it only with listen_keys_mutex held.
std::deque<std::string>& remembered_keys() {
    static std::deque<std::string> keys;
    return keys;
}

bool is_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Where "listenkey" starts in `text` at or after `from`, ignoring case.
std::size_t find_listen_key_word(std::string_view text, std::size_t from) {
    // Must stay in lower case, since only the characters of the searched text are folded. The loop
    // bound adds the word's length instead of subtracting it, as the unsigned subtraction would
    // wrap for texts shorter than the word.
    constexpr std::string_view word = "listenkey";
    for (std::size_t i = from; i + word.size() <= text.size(); ++i) {
        std::size_t j = 0;
        while (j < word.size() && lower_ascii(text[i + j]) == word[j]) ++j;
        if (j == word.size()) return i;
    }
    return std::string_view::npos;
}

}  // namespace

// Records a key so that redact_listen_keys can blank it wherever it appears, even without the word
// "listenKey" beside it. A repeated key keeps its old place in the queue. The empty key must be
// refused: it would match everywhere, and the replacement loop would insert marks without end.
void remember_listen_key(std::string_view key) {
    if (key.empty()) return;
    std::lock_guard lock(listen_keys_mutex());
    auto& keys = remembered_keys();
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return;
    keys.emplace_back(key);
    if (keys.size() > kRememberedKeys) keys.pop_front();
}

// Works in two passes: first the remembered keys are replaced literally, then values that follow
// the word "listenKey" are masked by their shape, which also covers keys nobody has remembered
// yet.
std::string redact_listen_keys(std::string text) {
    {
        std::lock_guard lock(listen_keys_mutex());
        // Each search resumes behind the inserted mark, so a replacement is never scanned again.
        // The lock covers this pass only; the second one uses no shared state.
        for (const auto& key : remembered_keys())
            for (auto pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + kRedacted.size()))
                text.replace(pos, key.size(), kRedacted);
    }
    // Replacements happen only behind the word just found, so the position stays valid although
    // the text may have changed length.
    for (std::size_t at = find_listen_key_word(text, 0); at != std::string::npos;
         at = find_listen_key_word(text, at + 1)) {
        std::size_t i = at + std::string_view("listenkey").size();
        if (i < text.size() && text[i] == '=') {
            // A query parameter: its whole value, up to the next separator.
            const std::size_t start = i + 1;
            // With "listenKey=abc&timestamp=1" the end stops at the ampersand and the text becomes
            // "listenKey=***&timestamp=1". The unsigned cast in the loop keeps bytes from 0x80 up
            // inside the value; as signed characters they would compare below the space and end it
            // early.
            std::size_t end = start;
            while (end < text.size() && text[end] != '&' && text[end] != '#' &&
                   static_cast<unsigned char>(text[end]) > ' ' && text[end] != '"' && text[end] != '\'' &&
                   text[end] != ',' && text[end] != ';' && text[end] != ')' && text[end] != ']' && text[end] != '}')
                ++end;
            // Leaves an empty value alone, and also one the first pass has already masked.
            if (end > start && std::string_view(text).substr(start, end - start) != kRedacted)
                text.replace(start, end - start, kRedacted);
            continue;
        }
        // "listenKey abc…", "listenKey: abc…", "\"listenKey\":\"abc…\"", "listenKey [abc…]".
        std::size_t skipped = 0;
        // Four separators are enough for the JSON form with a space: closing quote, colon, space,
        // opening quote.
        while (i < text.size() && skipped < 4 &&
               (text[i] == ' ' || text[i] == ':' || text[i] == '"' || text[i] == '\'' || text[i] == '[' ||
                text[i] == '=')) {
            ++i;
            ++skipped;
        }
        // No separator means the word simply runs on, as in "listenKeys", so nothing after it is
        // taken for a value.
        if (skipped == 0) continue;
        std::size_t end = i;
        bool digit = false;
        // In "listenKey does not exist" the run is "does", four characters without a digit, and
        // stays. In "listenKey: abc12345" the run has eight characters and digits, so it is
        // replaced. A mark from the first pass contains no key characters and gives an empty run.
        for (; end < text.size() && is_key_char(text[end]); ++end) digit = digit || (text[end] >= '0' && text[end] <= '9');
        // Plain words ("does not exist", "expired") stay: a key carries digits.
        if (end - i >= 8 && digit) text.replace(i, end - i, kRedacted);
    }
    return text;
}

// --- origin and clients ---

std::string rest_base_url() {
    // Returns a copy, since the override may be replaced as soon as the lock is released.
    std::lock_guard lock(origin_mutex());
    if (!origin_override().empty()) return origin_override();
    return build::rest_base_url;
}

// Trailing slashes are dropped because the request paths begin with one. An empty origin brings
// back the built-in address.
void set_rest_base_url_for_testing(std::string origin) {
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    std::lock_guard lock(origin_mutex());
    origin_override() = std::move(origin);
}

// The client is created on the first call; the language guarantees that concurrent first calls
// create it once. The returned reference stays valid until the process ends.
const std::shared_ptr<const net::HttpsClient>& rest_http_client() {
    static const auto client = make_client(std::chrono::seconds(10));
    return client;
}

// A second client is needed because the total time limit is fixed when a client is created, and
// these requests get 30 seconds instead of 10.
const std::shared_ptr<const net::HttpsClient>& catalogue_http_client() {
    static const auto client = make_client(std::chrono::seconds(30));
    return client;
}

// --- signing ---

void append_signing_params(Params& params) {
    // The time is read here, at signing. Call this after the wait for a request slot, or the wait
    // would use up part of the window in which the exchange accepts the timestamp.
    const std::int64_t timestamp = shell::clock().wall_ms() + clock_offset_ms.load(std::memory_order_relaxed);
    params.emplace_back("recvWindow", std::string(kRecvWindow));
    params.emplace_back("timestamp", std::to_string(timestamp));
}

// Keeps the order of the parameters and percent-encodes the values only, so names must already be
// fit for a URL. A value "a b" becomes "a%20b", and "ñ" becomes "%C3%B1", one escape per UTF-8
// byte.
std::string encode_query(const Params& params) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const auto& [name, value] : params) {
        if (!out.empty()) out.push_back('&');
        out += name;
        out.push_back('=');
        // The byte must be unsigned: a negative char shifted right would index in front of the hex
        // table.
        for (unsigned char c : value) {
            const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                    c == '-' || c == '.' || c == '_' || c == '~';
            if (unreserved) {
                out.push_back(static_cast<char>(c));
            } else {
                out.push_back('%');
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0x0f]);
            }
        }
    }
    return out;
}

// SHA-256 gives 32 bytes, so the result has 64 lower-case hex digits.
std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), digest.data(), &length);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    // Each byte yields two digits with its leading zero kept: 0x0a becomes "0a".
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0x0f]);
    }
    return out;
}

// The signature covers exactly the encoded query that is sent, so any change to it after this
// point makes the signature invalid. It is appended last because it is not part of the signed
// text.
std::string build_signed_url(std::string_view path, std::string_view api_secret, Params params) {
    append_signing_params(params);
    const std::string query = encode_query(params);
    const std::string signature = hmac_sha256_hex(api_secret, query);
    return fmt::format("{}{}?{}&signature={}", rest_base_url(), path, query, signature);
}

void set_api_key_header(HttpRequest& request, std::string_view api_key) {
    // Trimming removes stray blanks or line ends around the key, which are no part of it and would
    // spoil the header.
    request.headers.emplace_back(std::string(kApiKeyHeader), std::string(text::trim_unicode(api_key)));
}

// --- sending and reading ---

boost::asio::awaitable<Result<HttpResponse>> send_request(std::shared_ptr<const net::HttpsClient> client,
                                                          HttpRequest request, std::string throttle_key) {
    // Covers the case where make_client could not create any client.
    if (!client) co_return err("no hay cliente HTTP disponible");
    // Copied before the request is moved away, because the failure text is cleaned of this address
    // afterwards.
    const std::string url = request.url;
    auto response = co_await client->send(std::move(request));
    if (!response) {
        auto text = without_address(response.error(), url);
        // Callers here pass method and path as the key, so repeated failures of one endpoint are
        // throttled together.
        warn_throttled(throttle_key, text);
        co_return err(std::move(text));
    }
    // An answer with an error status also counts as sent; judging the status is left to the
    // reader.
    co_return response;
}

boost::asio::awaitable<Result<HttpResponse>> send_request(HttpRequest request, std::string throttle_key) {
    return send_request(rest_http_client(), std::move(request), std::move(throttle_key));
}

std::string rate_limited_text(unsigned status, std::int64_t pause_s) {
    return fmt::format("Quon ha limitado las peticiones de esta cuenta (HTTP {}): no se enviará nada más durante {} s.",
                       net::status_text(status), pause_s);
}

std::string user_stream_rate_limited_text(unsigned status, std::int64_t pause_s) {
    return fmt::format("Quon ha limitado las peticiones (HTTP {}): {} s de pausa", net::status_text(status), pause_s);
}

namespace detail {
void log_unexpected_answer(const std::string& text) { log::warn(kLogTarget, "{}", text); }
}  // namespace detail

// The checks run in a fixed order: unreadable body, rate limit, other error status, then JSON. A
// 429 whose body could not be read therefore still starts the pause, but reports the read error.
Result<json::StrictValue> read_json_response(const HttpResponse& response) {
    // The cool-down starts before anything else can fail.
    std::optional<rate_limit::Duration> pause;
    if (is_rate_limit_status(response.status)) pause = rate_limit::note_rate_limited(parse_retry_after(response.headers));
    if (response.body_error) return err(fmt::format("no se pudo leer la respuesta de Quon: {}", *response.body_error));
    if (pause) return err(rate_limited_text(response.status, rate_limit::whole_seconds_at_least_one(*pause)));
    if (!is_success(response.status)) return err(http_error_text(response.status, response.body));
    auto value = json::parse_strict(response.body);
    if (!value) {
        // Masked before both uses, since the same text is logged and returned.
        auto text = redact_listen_keys("respuesta inesperada de Quon: " + quoted_prefix(value.error()));
        detail::log_unexpected_answer(text);
        return err(std::move(text));
    }
    return value;
}

// Shortens long text to the byte limit and adds an ellipsis, which comes on top of the limit.
std::string quoted_prefix(std::string_view text) {
    if (text.size() <= kMaxQuotedErrorBytes) return std::string(text);
    // This is the index of the first byte to drop. If it falls on the second byte of "é" (C3 A9),
    // the loop steps back onto C3, and the whole character is dropped.
    std::size_t cut = kMaxQuotedErrorBytes;
    // Never split a UTF-8 sequence: back up over continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "…";
}

// A body that is not JSON, such as a proxy's HTML page, is quoted itself. JSON without a string
// "msg" gives an empty text, which makes http_error_text fall back to the status.
std::string error_body_msg(std::string_view body) {
    auto doc = json::parse_strict(body);
    if (!doc) return quoted_prefix(text::trim_unicode(body));
    const auto& parsed = doc->json();
    if (!parsed.is_object()) return {};
    const auto it = parsed.find("msg");
    if (it == parsed.end() || !it->is_string()) return {};
    return quoted_prefix(it->get_ref<const std::string&>());
}

// Gives nothing when the body is not a JSON object or "code" is missing or no 64-bit integer, so a
// caller can tell that apart from code 0.
std::optional<std::int64_t> error_body_code(std::string_view body) {
    auto doc = json::parse_strict(body);
    if (!doc || !doc->json().is_object()) return std::nullopt;
    const auto& parsed = doc->json();
    const auto it = parsed.find("code");
    if (it == parsed.end()) return std::nullopt;
    auto code = json::read_integer<std::int64_t>(*it);
    if (!code) return std::nullopt;
    return code.value();
}

// Uses the best information the body offers: message "x" with code 7 gives "x (código 7)", a
// message alone is used as it is, and without a message the HTTP status takes its place.
std::string http_error_text(unsigned status, std::string_view body) {
    const std::string msg = redact_listen_keys(error_body_msg(body));
    const auto code = error_body_code(body);
    std::string text;
    if (!msg.empty() && code) text = fmt::format("{} (código {})", msg, *code);
    else if (!msg.empty()) text = msg;
    else if (code) text = fmt::format("HTTP {} (código {})", net::status_text(status), *code);
    else text = fmt::format("HTTP {}", net::status_text(status));
    // One throttle key serves every endpoint here, unlike the transport failures in send_request.
    warn_throttled("Quon respondió", fmt::format("{}: {}", net::status_text(status), text));
    return text;
}

// Accepts only a whole number of seconds: " +30 " gives 30, while "30s", an HTTP date or a number
// beyond 64 bits gives nothing, and the limiter is then told of no wait time.
std::optional<std::uint64_t> parse_retry_after(const net::HttpHeaders& headers) {
    const std::string* value = net::find_header(headers, "retry-after");
    if (!value) return std::nullopt;
    for (unsigned char c : *value)
        if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return std::nullopt;
    std::string_view v = text::trim_unicode(*value);
    // from_chars does not accept a plus sign, so it is removed by hand; the digit check after it
    // rejects a second sign.
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty() || v.front() < '0' || v.front() > '9') return std::nullopt;
    std::uint64_t seconds = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
    // Stopping before the end means trailing characters, and the value is then refused as a whole
    // rather than cut to its leading digits.
    if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
    return seconds;
}

// --- calls ---

boost::asio::awaitable<Result<json::StrictValue>> public_get_json(std::string path, Params params) {
    // Nothing is sent without a slot; when the limiter refuses one, its text becomes the error.
    auto slot = co_await rate_limit::acquire_request_slot(rate_limit::kRequestMaxWait);
    if (!slot) co_return err(slot.error());
    HttpRequest request;
    request.method = HttpMethod::Get;
    request.url = rest_base_url() + path;
    if (!params.empty()) request.url += "?" + encode_query(params);
    auto response = co_await send_request(std::move(request), method_and_path(HttpMethod::Get, path));
    if (!response) co_return err(response.error());
    co_return read_json_response(response.value());
}

// Returns the raw answer, whatever its status. Credentials are loaded before a slot is requested,
// so a missing pair fails without using one up.
boost::asio::awaitable<Result<HttpResponse>> send_signed(HttpMethod method, std::string path, Params params) {
    auto credentials = store::load_credentials();
    // Two cases are kept apart: the store could not be read, or it was read and holds no pair.
    if (!credentials) co_return err(credentials.error());
    if (!credentials.value()) co_return err(std::string(kNoCredentialsText));
    auto slot = co_await rate_limit::acquire_request_slot(rate_limit::kRequestMaxWait);
    if (!slot) co_return err(slot.error());
    HttpRequest request;
    request.method = method;
    // Signed only after the slot is granted, so the timestamp does not age during the wait.
    request.url = build_signed_url(path, credentials.value()->apiSecret, std::move(params));
    set_api_key_header(request, credentials.value()->apiKey);
    credentials->reset();  // signed: the pair is wiped before the request goes out
    co_return co_await send_request(std::move(request), method_and_path(method, path));
}

boost::asio::awaitable<Result<json::StrictValue>> signed_request(HttpMethod method, std::string path, Params params) {
    auto response = co_await send_signed(method, std::move(path), std::move(params));
    if (!response) co_return err(response.error());
    co_return read_json_response(response.value());
}

Result<ServerTime> read_server_time(json::JsonRef value) {
    json::ObjectReader r(value, "struct ServerTime");
    ServerTime t;
    t.serverTime = r.i64("serverTime");
    return r.finish_or_error(t);
}

// Tolerates up to one second either way. The division drops the fraction towards zero, so 1999 ms
// is shown as 1 s and -1999 ms as -1 s; a positive number means the exchange is ahead of the PC.
std::optional<std::string> clock_skew_warning_text(std::int64_t offset_ms) {
    if (offset_ms > -1001 && offset_ms < 1001) return std::nullopt;
    return fmt::format(
        "el reloj del PC va {} s desviado respecto a Quon; se corrige al firmar las peticiones (ajusta la hora del "
        "sistema)",
        offset_ms / 1000);
}

void reset_clock_skew_warning_for_testing() { skew_warning_logged.store(false); }

// Takes the exchange's time as that of the middle of the round trip, assuming both directions took
// equally long. Sent at 1000 and answered at 1200 with serverTime 1600, the offset is 1600 - 1100
// = 500 ms.
boost::asio::awaitable<Result<std::int64_t>> measure_clock_offset() {
    auto slot = co_await rate_limit::acquire_request_slot(rate_limit::kRequestMaxWait);
    if (!slot) co_return err(slot.error());
    HttpRequest request;
    request.method = HttpMethod::Get;
    request.url = rest_base_url() + std::string(kServerTimePath);
    // Taken once the slot is granted: the wait for it (up to 5 s) is no part
    // of the round trip, and counted in it would push the offset ahead by
    // half the wait, and every signed timestamp ahead of the exchange.
    const std::int64_t before = shell::clock().wall_ms();
    auto response = co_await send_request(std::move(request), method_and_path(HttpMethod::Get, kServerTimePath));
    if (!response) co_return err(response.error());
    auto server_time = read_json_response_as<ServerTime>(response.value(), read_server_time);
    if (!server_time) co_return err(server_time.error());
    const std::int64_t after = shell::clock().wall_ms();

    // In 128 bits: an absurd serverTime must not overflow the subtraction.
    const __int128 wide = static_cast<__int128>(server_time->serverTime) -
                          (static_cast<__int128>(before) + static_cast<__int128>(after)) / 2;
    // A failed or absurd measurement leaves the stored offset untouched, so signing goes on with
    // the last good one.
    if (wide > kMaxClockOffsetMs || wide < -kMaxClockOffsetMs) {
        co_return err(fmt::format(
            "la hora de Quon ({}) se aleja más de un día del reloj del PC; se mantiene el desfase anterior ({} ms)",
            server_time->serverTime, clock_offset_ms.load(std::memory_order_relaxed)));
    }
    // The range check above makes this narrowing lossless.
    const auto offset = static_cast<std::int64_t>(wide);
    clock_offset_ms.store(offset, std::memory_order_relaxed);
    if (auto warning = clock_skew_warning_text(offset)) {
        // The exchange reads and sets the flag in one step, so of several concurrent measurements
        // only one logs.
        if (!skew_warning_logged.exchange(true)) log::warn(kLogTarget, "{}", *warning);
    }
    co_return offset;
}

// --- user data stream ---

UserStreamError classify_user_stream_rejection(unsigned status, std::string_view body) {
    // Decides whether an error answer means that the credentials themselves were refused. Status,
    // code and message are each enough on their own: a 400 whose message mentions the signature
    // counts as rejected.
    UserStreamError e;
    e.text = error_body_msg(body);
    const auto code = error_body_code(body);
    const std::string lower = text::to_lower_unicode(e.text);
    // New markers must be in lower case, because they are compared with the folded message.
    static constexpr std::string_view markers[] = {"apikey",       "api key",       "signature",    "permission",
                                                   "key not found", "invalid access", "ip non white", "non white list"};
    bool by_text = false;
    for (auto m : markers) by_text = by_text || lower.find(m) != std::string::npos;
    e.rejected = status == 401 || status == 403 || (code && *code == 700006) || by_text;
    return e;
}

boost::asio::awaitable<UserStreamResult> user_data_stream_request(HttpMethod method,
                                                                  std::optional<std::string> listen_key) {
    // Unreadable or absent credentials are reported with the rejected flag set, just like a
    // refusal by the exchange.
    auto credentials = store::load_credentials();
    if (!credentials) co_return UserStreamError{true, credentials.error()};
    if (!credentials.value()) co_return UserStreamError{true, std::string(kNoCredentialsText)};
    auto pair = std::move(*credentials.value());
    UserStreamResult result = co_await user_data_stream_request(method, std::move(listen_key), std::move(pair));
    co_return result;
}

boost::asio::awaitable<UserStreamResult> user_data_stream_request(HttpMethod method,
                                                                  std::optional<std::string> listen_key,
                                                                  store::ApiCredentials credentials) {
    auto slot = co_await rate_limit::acquire_request_slot(rate_limit::kRequestMaxWait);
    // The flag is false because a refused slot says nothing about the credentials; the same holds
    // for the transport, body and parse failures below.
    if (!slot) co_return UserStreamError{false, slot.error()};

    Params params;
    // Remembered before sending, so that the error texts of this very request can already be
    // masked. Without a key the query carries only the signing parameters.
    if (listen_key) {
        remember_listen_key(*listen_key);
        params.emplace_back("listenKey", *listen_key);
    }
    HttpRequest request;
    request.method = method;
    request.url = build_signed_url(kUserDataStreamPath, credentials.apiSecret, std::move(params));
    set_api_key_header(request, credentials.apiKey);
    credentials.apiKey.wipe();  // signed: the pair is wiped before the request goes out
    credentials.apiSecret.wipe();
    const std::string url = request.url;

    const auto& client = rest_http_client();
    if (!client) co_return UserStreamError{false, "no hay cliente HTTP disponible"};
    // Goes straight to the client instead of through send_request, so a transport failure is
    // returned without being logged here.
    auto sent = co_await client->send(std::move(request));
    // The address is removed first; masking the key inside it beforehand would keep the full
    // address from matching.
    if (!sent) co_return UserStreamError{false, redact_listen_keys(without_address(sent.error(), url))};
    const HttpResponse& response = sent.value();

    std::optional<rate_limit::Duration> pause;
    // Comes before the body check, so that a limiting answer with an unreadable body still starts
    // the cool-down.
    if (is_rate_limit_status(response.status)) pause = rate_limit::note_rate_limited(parse_retry_after(response.headers));
    if (response.body_error) co_return UserStreamError{false, redact_listen_keys(*response.body_error)};
    if (pause)
        co_return UserStreamError{
            false, user_stream_rate_limited_text(response.status, rate_limit::whole_seconds_at_least_one(*pause))};
    if (is_success(response.status)) {
        auto value = json::parse_strict(response.body);
        if (!value)
            co_return UserStreamError{false,
                                      redact_listen_keys("respuesta inesperada de Quon: " + quoted_prefix(value.error()))};
        co_return UserStreamResult(std::move(value).value());
    }
    // Only answers outside 2xx that are not rate limits get here, so neither can be mistaken for
    // rejected credentials.
    auto e = classify_user_stream_rejection(response.status, response.body);
    // Masked after the markers were matched against the original message, and before the text
    // reaches the log or the caller.
    e.text = redact_listen_keys(std::move(e.text));
    if (e.rejected)
        log::error(kLogTarget, "userDataStream: credenciales rechazadas ({}): {}", net::status_text(response.status), e.text);
    else
        log::warn(kLogTarget, "userDataStream respondió {}: {}", net::status_text(response.status), e.text);
    co_return e;
}

}  // namespace halvorix::quon::rest
