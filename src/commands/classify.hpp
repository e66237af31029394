#pragma once
// Reading a failure text for what it says about the API key.
//
// The markers are searched in the lower-cased text. Word markers and the
// exchange's numeric codes are only believed in texts that came from the
// exchange itself (its error answers): a TLS text such as "certificate has
// expired" or a local "espera 602 s" must never make a working key look
// rejected or expired. A numeric code matches only the exchange's own code,
// the N of the "(código N)" that ends an exchange error text, compared whole.
//
// This is the key probe's and the test order's notion of "rejected". The
// private user stream decides on its own answers separately
// (quon::rest::classify_user_stream_rejection); the two are kept apart.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvorix::commands {

// Where a failure arose, which decides how much of its text is believed.
enum class FailureOrigin {
    Credentials,  // no stored pair, or one that cannot be read
    Limiter,      // the local request window or the account cool-down (also a 429/418 answer)
    LocalCheck,   // the request's own check refused it before sending
    Transport,    // nothing usable came back (connection, TLS, time-out, unreadable body)
    Exchange,     // the exchange answered and refused (or answered something unreadable)
};

// The answer behind an Exchange failure: its HTTP status, and the exchange's
// own error code when the body was its JSON error object.
struct ExchangeAnswer {
    unsigned status = 0;
    std::optional<std::int64_t> code;
};

// The exchange's code quoted at the end of an error text ("… (código -1121)").
std::optional<std::string> quoted_exchange_code(std::string_view text);

// The key's expiry, as the exchange words it ("expired", "caducad", "expir").
bool is_expired_key_text(std::string_view exchange_text);
// Credentials the exchange refuses: the word markers, or the codes 700001,
// 700002, 10072, 602.
bool is_credential_rejection(std::string_view exchange_text);
// The calling IP is not on the key's list: "non white list", "ip non white"
// or the code 700006.
bool is_ip_not_allowed(std::string_view exchange_text);

// The kind of a failed test order: "credentials", "permissions", "clock",
// "network", "invalid" or "order". "order" (the exchange checked signature,
// time and trading permission and refused only the order itself) is given
// only to an error object with the exchange's own code in a client-error
// (or 2xx) answer; a server error, an HTML or empty page and an unreadable body say
// nothing about the key and read "network" (401: "credentials", 403:
// "permissions").
std::string classify_test_order_failure(std::string_view text, FailureOrigin origin, const ExchangeAnswer& answer = {});

}  // namespace halvorix::commands
