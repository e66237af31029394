#pragma once
// Splitting the exchange's https:// and wss:// addresses into what a
// connection needs. Error texts never quote the address: it may carry a
// signature or a listen key.

#include "common/result.hpp"

#include <string>
#include <string_view>

namespace halvorix::quon::net {

struct UrlTarget {
    std::string host;         // without brackets
    std::string port;         // decimal; 443 when the address names none
    std::string host_header;  // host[:port] as the Host header carries it
    std::string path;         // origin form: path and query, "/" at least
    bool ip_literal = false;  // the host is an IPv4/IPv6 address
};

// `scheme` is "https" or "wss"; any other scheme in `url` is refused.
Result<UrlTarget> parse_secure_url(std::string_view url, std::string_view scheme);

}  // namespace halvorix::quon::net
