/*
 * Sorts failure texts into a few kinds by looking for known phrases and for the code quoted at the
 * end of the text. The three yes-or-no tests each search a lower-cased copy, and two of them also
 * compare the quoted code. The test-order classifier first decides by origin, and for exchange
 * failures applies those tests in a fixed order, then the HTTP status, then the numeric code. The
 * first match wins, so moving a test changes the result for texts that fit several kinds.
 */
#include "commands/classify.hpp"

#include "common/text.hpp"

#include <array>

namespace halvorix::commands {
namespace {

// The markers must themselves be written in lower case, since they are compared with lower-cased
// text as they stand.
bool contains_any(std::string_view lower, std::initializer_list<std::string_view> markers) {
    for (auto m : markers)
        if (lower.find(m) != std::string_view::npos) return true;
    return false;
}

// The comparison is of whole strings, so 602 does not match a quoted 1602, and a sign must match
// too.
bool code_is_any(std::string_view text, std::initializer_list<std::string_view> codes) {
    const auto code = quoted_exchange_code(text);
    if (!code) return false;
    for (auto c : codes)
        if (*code == c) return true;
    return false;
}

}  // namespace

// For "x (código -1121)" the part after the opening is "-1121)"; dropping the bracket gives
// "-1121", whose digits are checked without the sign but returned with it.
std::optional<std::string> quoted_exchange_code(std::string_view text) {
    constexpr std::string_view kOpen = " (código ";
    if (text.empty() || text.back() != ')') return std::nullopt;
    // The last opening is taken, so an earlier quoted code inside the message does not hide the
    // final one.
    const auto at = text.rfind(kOpen);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view code = text.substr(at + kOpen.size());
    code.remove_suffix(1);  // ')'
    std::string_view digits = code;
    if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
    // Reached with nothing left for an empty pair of brackets or a lone minus sign, neither of
    // which is a code.
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    return std::string(code);
}

bool is_expired_key_text(std::string_view exchange_text) {
    const std::string lower = text::to_lower_unicode(exchange_text);
    return contains_any(lower, {"expired", "caducad", "expir"});
}

bool is_credential_rejection(std::string_view exchange_text) {
    const std::string lower = text::to_lower_unicode(exchange_text);
    if (contains_any(lower, {"invalid api key", "invalid apikey", "api key is invalid", "api key info invalid",
                             "invalid signature", "signature verification failed"}))
        return true;
    return code_is_any(exchange_text, {"700001", "700002", "10072", "602"});
}

bool is_ip_not_allowed(std::string_view exchange_text) {
    const std::string lower = text::to_lower_unicode(exchange_text);
    return contains_any(lower, {"non white list", "ip non white"}) || code_is_any(exchange_text, {"700006"});
}

std::string classify_test_order_failure(std::string_view text, FailureOrigin origin, const ExchangeAnswer& answer) {
    // Failures that did not come from the exchange are settled by origin alone, and their text is
    // not searched.
    switch (origin) {
        case FailureOrigin::Credentials: return "credentials";
        case FailureOrigin::Limiter: return "network";
        case FailureOrigin::LocalCheck: return "invalid";
        case FailureOrigin::Transport: return "network";
        case FailureOrigin::Exchange: break;
    }
    const std::string lower = text::to_lower_unicode(text);
    // Texts are tested before statuses, so a 401 whose text ends in code 700003 reads as "clock",
    // not "credentials".
    if (is_expired_key_text(text)) return "credentials";
    if (is_credential_rejection(text)) return "credentials";
    if (is_ip_not_allowed(text)) return "permissions";
    if (code_is_any(text, {"700007"}) || contains_any(lower, {"permission"})) return "permissions";
    // The request's timestamp fell outside the exchange's window: the PC's
    // clock, not the key.
    if (code_is_any(text, {"700003", "-1021"}) || contains_any(lower, {"outside of the recvwindow"})) return "clock";
    if (contains_any(lower, {"error sending request", "timed out", "dns"})) return "network";
    if (contains_any(lower, {"debe ser", "es obligatorio", "inválid", "invalid symbol"})) return "invalid";
    if (answer.status == 401) return "credentials";
    if (answer.status == 403) return "permissions";
    // Only the exchange's own refusal of the order proves it got past the
    // signature and permission checks. Codes -1000 to -1099 are its general
    // server and request faults (unknown error, disconnected, time-out,
    // unauthorised, bad signature), said before the order is looked at.
    const bool refused_by_exchange = answer.status / 100 == 4 || answer.status / 100 == 2;
    // The two credential codes lie inside the -1000 to -1099 range, so they must be tested before
    // it. With status 400, -1022 gives "credentials", -1003 gives "network" and -1121 gives
    // "order"; with status 500, -1121 falls through to "network".
    if (refused_by_exchange && answer.code) {
        if (*answer.code == -1002 || *answer.code == -1022) return "credentials";
        if (*answer.code <= -1000 && *answer.code >= -1099) return "network";
        return "order";
    }
    return "network";
}

}  // namespace halvorix::commands
