// The parts of the HTTPS client that need no Beast: names, header checks and
// status texts. Kept apart so that their users do not pull in the transport.

#include "quon/net/https_client.hpp"

#include <fmt/format.h>

namespace halvorix::quon::net {

// The returned view points at a string literal, so it stays valid for the whole run and callers
// may keep it without copying.
std::string_view method_name(HttpMethod m) {
    switch (m) {
        case HttpMethod::Get: return "GET";
        case HttpMethod::Post: return "POST";
        case HttpMethod::Put: return "PUT";
        case HttpMethod::Delete: return "DELETE";
    }
    // Reached only when m holds a value outside the four enumerators, such as one made by a cast.
    // The switch has no default, so a compiler that warns about unhandled enumerators can point
    // out a newly added method here.
    return "GET";
}

namespace {

// Folds A to Z only and ignores the locale; every other byte, including those above 0x7f, comes
// back unchanged. 'G' (71) becomes 71 - 65 + 97 = 103, 'g'.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The size test comes first because the loop indexes b by the length of a. Two empty texts compare
// equal.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// RFC 9110 token characters.
bool is_token_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

}  // namespace

// Scans in stored order, so the first of several headers with the same name wins. The pointer
// refers into headers and lasts only as long as that element does. A header present with an empty
// value gives a pointer to an empty string, not nullptr.
const std::string* find_header(const HttpHeaders& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (equal_ignoring_case(n, name)) return &v;
    return nullptr;
}

// Returns nullopt when both parts are acceptable, otherwise the error text. The name is judged
// first, so a bad name is reported even if the value is bad too.
std::optional<std::string> invalid_header_value(std::string_view name, std::string_view value) {
    // An empty name has to be refused here, since the loop below would run zero times and accept
    // it.
    bool name_ok = !name.empty();
    for (unsigned char c : name) name_ok = name_ok && is_token_char(c);
    // The name comes from our own code; it is safe to quote. The value may be
    // a credential and is never quoted.
    if (!name_ok) return std::string("petición HTTP no válida: nombre de cabecera no válido");
    // The unsigned type matters: where char is signed, a UTF-8 byte such as 0xC3 would be negative
    // and fail the < 0x20 test. As written, bytes from 0x80 up pass, and so does an empty value.
    for (unsigned char c : value) {
        // CR (0x0d) and LF (0x0a) fall in the refused range, so a value cannot end its header line
        // and begin another. Tab is the one control character let through.
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return fmt::format("petición HTTP no válida: el valor de la cabecera {} contiene un carácter de control", name);
    }
    return std::nullopt;
}

namespace {

std::string_view reason_phrase(unsigned status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        // Any unlisted code lands here, so callers always get printable text instead of an empty
        // phrase.
        default: return "<unknown status code>";
    }
}

}  // namespace

// The number is always kept beside the phrase: 404 gives "404 Not Found", and 599 gives "599
// <unknown status code>", which still shows what arrived.
std::string status_text(unsigned status) { return fmt::format("{} {}", status, reason_phrase(status)); }

}  // namespace halvorix::quon::net
