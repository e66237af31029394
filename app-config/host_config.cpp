#include "app-config/host_config.hpp"

#include "build_config.hpp"

namespace halvorix::app_config {

std::string url_origin(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
    const auto auth_start = scheme_end + 3;
    auto auth_end = url.find_first_of("/?#", auth_start);
    if (auth_end == std::string_view::npos) auth_end = url.size();
    if (auth_end == auth_start) return {};
    std::string out(url.substr(0, auth_end));
    // Scheme and host are case-insensitive; the origin is written in lower case.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

#ifdef HALVORIX_DEV_SERVER_URL
std::string HostConfig::content_security_policy() const {
    // The development server's origin over http (its files) and ws (hot
    // reload); the build checked that it is a plain http loopback origin.
    const std::string http_origin = url_origin(dev_server_url);
    const std::string ws_origin = "ws" + http_origin.substr(4);
    return "default-src 'self'; "
           "script-src 'self' 'unsafe-inline' 'unsafe-eval'; "
           "style-src 'self' 'unsafe-inline'; "
           "font-src 'self' data:; "
           "img-src 'self' data: blob:; "
           "connect-src 'self' " + http_origin + " " + ws_origin + "; "
           "object-src 'none'; "
           "base-uri 'none'; "
           "form-action 'none'; "
           "frame-src 'none'";
}
#else
std::string HostConfig::content_security_policy() const {
    // The page reaches the exchange only through the program's commands and
    // its fonts are bundled, so it needs no outside origin at all.
    return "default-src 'self'; "
           "script-src 'self'; "
           "style-src 'self' 'unsafe-inline'; "
           "font-src 'self' data:; "
           "img-src 'self' data: blob:; "
           "connect-src 'self'; "
           "object-src 'none'; "
           "base-uri 'none'; "
           "form-action 'none'; "
           "frame-src 'none'";
}
#endif

HostConfig host_config() {
    HostConfig c;
    c.version = build::version;
    c.rest_base_url = build::rest_base_url;
    c.ws_base_url = build::ws_base_url;
    return c;
}

}  // namespace halvorix::app_config
