#pragma once
// Splitting the exchange's https:// and wss:// addresses into what a
// connection needs. Error texts never quote the address: it may carry a
// signature or a listen key.

#include "common/result.hpp"

#include <optional>
#include <string>
#include <string_view>

struct ssl_st;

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

// Sets up one TLS connection's peer check, before its handshake: SNI for a
// host name, and the name (or IP address) the certificate must carry, checked
// by OpenSSL itself so that a mismatch reports as one ("hostname mismatch")
// instead of an unspecified verification error. The error text, or none.
std::optional<std::string> set_tls_peer_name(ssl_st* ssl, const UrlTarget& target);

// The text of a failed handshake: the certificate's verification result when
// it failed, else the transport's error `what`.
std::string tls_handshake_text(const ssl_st* ssl, const std::string& what);

}  // namespace halvorix::quon::net
