/*
 * Splits a URL into the host, port, Host header and path that a TLS client needs, ties an OpenSSL
 * handle to that host, and words a failed handshake. Whether the host parsed as an IP address
 * decides later how the certificate is matched. Parse errors name the problem without quoting the
 * URL.
 */
#include "quon/net/url.hpp"

#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <charconv>

namespace halvorix::quon::net {

Result<UrlTarget> parse_secure_url(std::string_view url, std::string_view scheme_name) {
    const std::string scheme_text = std::string(scheme_name) + "://";
    const std::string_view scheme = scheme_text;
    bool scheme_ok = url.size() > scheme.size();
    for (std::size_t i = 0; scheme_ok && i < scheme.size(); ++i) {
        char c = url[i];
        // Only the URL's letters are folded, so scheme_name must be given in lower case.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        scheme_ok = c == scheme[i];
    }
    if (!scheme_ok) return err("dirección no válida: solo se admiten direcciones " + std::string(scheme_name));
    // The path and host end up in the request's header lines, where a CR, LF or space would break
    // the framing. As unsigned char, bytes above 0x7f pass instead of comparing as negative.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return err("dirección no válida: contiene espacios o caracteres de control");

    std::string_view rest = url.substr(scheme.size());
    const auto end_of_authority = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end_of_authority);
    std::string_view tail = end_of_authority == std::string_view::npos ? std::string_view{} : rest.substr(end_of_authority);
    // Only the authority is searched; an '@' in the path or query is allowed.
    if (authority.find('@') != std::string_view::npos) return err("dirección no válida: no se admiten credenciales en la dirección");

    UrlTarget t;
    std::string_view port;
    // Brackets keep an IPv6 address's colons apart from the port's: "[::1]:8443" gives host "::1"
    // and port "8443".
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return err("dirección no válida: servidor mal formado");
        t.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return err("dirección no válida: servidor mal formado");
            port = after.substr(1);
        }
    } else {
        const auto colon = authority.rfind(':');
        t.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (t.host.empty()) return err("dirección no válida: falta el servidor");
    unsigned port_number = 443;
    // An empty port, as in "host:", keeps 443. Comparing p with the end rejects trailing
    // characters such as "80a".
    if (!port.empty()) {
        auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), port_number);
        if (ec != std::errc() || p != port.data() + port.size() || port_number == 0 || port_number > 65535)
            return err("dirección no válida: puerto no válido");
    }
    // Rebuilt from the number, so "0443" and "443" give the same port text.
    t.port = std::to_string(port_number);
    boost::system::error_code ec;
    boost::asio::ip::make_address(t.host, ec);
    t.ip_literal = !ec;
    // Host "::1" with port 8443 becomes "[::1]:8443"; port 443 is left out.
    const std::string bracketed = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
    t.host_header = port_number == 443 ? bracketed : bracketed + ":" + t.port;

    // The fragment is dropped, so "?a=1#x" becomes "/?a=1".
    if (const auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
    if (tail.empty()) t.path = "/";
    else if (tail.front() == '?') t.path = "/" + std::string(tail);
    else t.path = std::string(tail);
    return t;
}

// Call before the handshake, which uses these settings; an empty result means success.
std::optional<std::string> set_tls_peer_name(ssl_st* ssl, const UrlTarget& target) {
    if (target.ip_literal) {
        // An address is matched against the certificate's IP entries only.
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str()) != 1)
            return std::string("falló la conexión TLS: no se pudo fijar la dirección del servidor");
        return std::nullopt;
    }
    // SNI carries DNS names only, so the address branch has already returned.
    if (!SSL_set_tlsext_host_name(ssl, target.host.c_str()))
        return std::string("falló la conexión TLS: no se pudo fijar el nombre del servidor (SNI)");
    // No partial wildcards ("a*.example"): the exchange's names never need them.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, target.host.c_str()) != 1)
        return std::string("falló la conexión TLS: no se pudo fijar el nombre del servidor");
    return std::nullopt;
}

std::string tls_handshake_text(const ssl_st* ssl, const std::string& what) {
    // Stays X509_V_OK when the handshake failed for a reason other than the certificate, such as a
    // lost connection; then the caller's text is used.
    const long verify = SSL_get_verify_result(ssl);
    if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH)
        return fmt::format(
            "falló la conexión TLS: certificado del servidor no válido (el certificado no corresponde al nombre del "
            "servidor: {})",
            X509_verify_cert_error_string(verify));
    if (verify != X509_V_OK)
        return fmt::format("falló la conexión TLS: certificado del servidor no válido ({})",
                           X509_verify_cert_error_string(verify));
    return fmt::format("falló la conexión TLS: {}", what);
}

}  // namespace halvorix::quon::net
