/*
 * Cuts an address by hand into scheme, authority and tail, checks each piece, and hands the whole
 * to GIO only when all of them pass. The plugin validates on the calling thread, so a bad address
 * is rejected without starting a thread; a good one moves with the reply to a detached thread that
 * runs open_url. That function validates again because it can also be called directly.
 */
#include "shell/plugins/opener.hpp"

#include "shell/plugins/plugins.hpp"

#include <gio/gio.h>

#include <string>
#include <thread>

namespace halvorix::shell {
namespace {

// Fixed ASCII ranges, independent of the locale and well defined for negative char values.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_sub_delim(char c) {
    switch (c) {
        case '!': case '$': case '&': case '\'': case '(': case ')':
        case '*': case '+': case ',': case ';': case '=':
            return true;
        default:
            return false;
    }
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Path, query and fragment: RFC 3986 characters only, every '%' a full escape.
bool valid_tail(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%') {
            // The size test comes first to keep both reads in range: for "%4", i is 0 and 2 >= 2
            // refuses it.
            if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
            i += 2;
            continue;
        }
        if (is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@' || c == '/' || c == '?' || c == '#') continue;
        return false;
    }
    return true;
}

bool valid_reg_name(std::string_view host) {
    // Refuses empty labels at the start or in the middle, but one trailing dot passes. Dotted IPv4
    // addresses are accepted here too, as digits and dots.
    if (host.empty() || host.front() == '.' || host.find("..") != std::string_view::npos) return false;
    for (char c : host)
        if (!(is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_')) return false;
    return true;
}

bool valid_ip_literal(std::string_view host) {
    // "[...]" with an IPv6 address inside (hex digits, ':' and a dotted tail).
    if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
    const std::string_view in = host.substr(1, host.size() - 2);
    if (in.find(':') == std::string_view::npos) return false;
    for (char c : in)
        if (!(is_hex(c) || c == ':' || c == '.')) return false;
    return true;
}

bool valid_port(std::string_view port) {
    // Five digits at most keep v below 100000, so the sum cannot overflow; "70000" gets through
    // the loop and fails the final range check.
    if (port.empty() || port.size() > 5) return false;
    unsigned v = 0;
    for (char c : port) {
        if (!is_digit(c)) return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v >= 1 && v <= 65535;
}

}  // namespace

Status validate_external_url(std::string_view url) {
    const auto bad = [&](std::string_view why) {
        return err("dirección no permitida (" + std::string(why) + "): solo se abren direcciones http:// o https://");
    };
    // The first colon ends the scheme, so "example.org:80" is read as scheme "example.org" and
    // refused.
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) return bad("sin esquema");
    const std::string_view scheme = url.substr(0, colon);
    if (!iequals(scheme, "http") && !iequals(scheme, "https")) return bad("esquema no admitido");
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//")) return bad("falta el servidor");
    rest.remove_prefix(2);

    const auto end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, end);
    const std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);

    if (authority.find('@') != std::string_view::npos) return bad("contiene datos de usuario");
    std::string_view host = authority;
    std::string_view port;
    bool has_port = false;
    // Brackets are handled first because an IPv6 address contains colons itself. For "[::1]:8080",
    // close is 4, the colon is at 5 and the port starts at 6.
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return bad("servidor no válido");
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':') return bad("servidor no válido");
            port = host.substr(close + 2);
            has_port = true;
        }
        host = host.substr(0, close + 1);
        if (!valid_ip_literal(host)) return bad("servidor no válido");
    } else {
        if (const auto c = host.find(':'); c != std::string_view::npos) {
            port = host.substr(c + 1);
            host = host.substr(0, c);
            has_port = true;
        }
        if (host.empty()) return bad("falta el servidor");
        if (!valid_reg_name(host)) return bad("servidor no válido");
    }
    // has_port tells "host:" (empty port, refused) from "host" (no port, accepted).
    if (has_port && !valid_port(port)) return bad("puerto no válido");
    if (!valid_tail(tail)) return bad("caracteres no válidos");
    return {};
}

Status open_url(std::string_view url) {
    if (auto st = validate_external_url(url); !st) return st;
    // GIO needs a terminated string, which a string_view does not promise. Validation has refused
    // NUL bytes, so c_str() covers the whole address.
    const std::string text(url);
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
        std::string why = error && error->message ? error->message : "error desconocido";
        if (error) g_error_free(error);
        return err("no se pudo abrir el navegador: " + why);
    }
    return {};
}

namespace {

class OpenerPlugin final : public Plugin {
public:
    std::string_view name() const override { return "opener"; }

    bool invoke(const AppHandle&, std::string_view command, const nlohmann::json& args, InvokeReply reply) override {
        if (command != "open_url") return false;
        auto it = args.is_object() ? args.find("url") : args.end();
        if (!args.is_object() || it == args.end() || !it->is_string()) {
            reply.reject("falta el argumento 'url' (texto)");
            return true;
        }
        // An owned copy, because the thread may still run after invoke has returned and args is
        // gone.
        std::string url = it->get<std::string>();
        if (auto st = validate_external_url(url); !st) {
            reply.reject(st.error());
            return true;
        }
        // Launching may wait on the desktop (D-Bus activation of the browser):
        // off the caller's thread, which is the window's main loop.
        std::thread([reply = std::move(reply), url = std::move(url)] {
            if (auto st = open_url(url); !st)
                reply.reject(st.error());
            else
                reply.resolve_null();
        }).detach();
        return true;
    }
};

}  // namespace

std::shared_ptr<Plugin> make_opener_plugin() { return std::make_shared<OpenerPlugin>(); }

// Must match the names invoke accepts, since install_plugin grants from this list.
const std::vector<std::string_view>& opener_commands() {
    static const std::vector<std::string_view> list = {"open_url"};
    return list;
}

}  // namespace halvorix::shell
