#pragma once
// What the host (the window shell) needs to know about the product: names,
// version, identifier, the main window's settings and the page's
// Content-Security-Policy. main builds it once and hands it to the shell.

#include <string>
#include <string_view>

namespace halvorix::app_config {

struct WindowSettings {
    std::string label = "main";
    std::string title = "Halvorix";
    int width = 1440;
    int height = 900;
    int min_width = 1000;
    int min_height = 620;
    bool decorations = false;  // the page draws its own title bar
    bool resizable = true;
};

struct HostConfig {
    std::string product_name = "Halvorix";
    std::string version;
    std::string identifier = "com.halvorix.app";
    WindowSettings window;
    // The exchange's addresses (the backend's; the page reaches the exchange
    // only through the program's commands).
    std::string rest_base_url;
    std::string ws_base_url;

    // The policy sent with every HTML answer of the embedded interface: no
    // outside origin, no inline script, no frames, forms or plugins. A
    // development build sends the development policy instead (below).
    std::string content_security_policy() const;
};

#ifdef HALVORIX_DEV_SERVER_URL
// Development builds only (CMake option HALVORIX_DEV_SERVER): the page comes
// from the interface's development server on loopback instead of the embedded
// files, and its policy also admits inline and evaluated scripts (the dev
// server's module runtime and fast refresh) and connections to the server
// over http and ws (hot reload). The release program holds none of this.
inline constexpr std::string_view dev_server_url = HALVORIX_DEV_SERVER_URL;
#endif

// The product's configuration, with the values fixed by the build.
HostConfig host_config();

// "scheme://host[:port]" of an absolute URL ("" when it has none).
std::string url_origin(std::string_view url);

}  // namespace halvorix::app_config
