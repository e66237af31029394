// The embedded-file server: path resolution and fallbacks, MIME types, the
// CSP header on HTML only, Brotli decoding, and the CSP the host builds.

#include "app-config/host_config.hpp"
#include "shell/asset_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace halvorix::shell {
namespace {

// Brotli streams (quality 11) as produced by tools/embed_assets.
const unsigned char kAppJs[] = {139, 6, 128, 99, 111, 110, 115, 111, 108, 101, 46, 108, 111, 103, 40, 49, 41, 3};
const unsigned char kBigTxt[] = {27, 15, 39, 248, 197, 1, 199, 128, 184, 62, 126, 11, 7, 8, 123, 0, 128, 114, 186, 3};
const unsigned char kDocsHtml[] = {11, 5, 128, 60, 112, 62, 100, 111, 99, 115, 60, 47, 112, 62, 3};
const unsigned char kEmptyCss[] = {6};
const unsigned char kIndexHtml[] = {27, 25, 0, 248, 37, 121, 124, 224, 82, 16, 77, 132, 73, 12, 122, 88, 230, 228, 242, 0};
const unsigned char kSubIndex[] = {139, 4, 128, 60, 112, 62, 115, 117, 98, 60, 47, 112, 62, 3};

// Each entry holds the path, the MIME type, the compressed bytes with their count, and the length
// after decoding. An empty file still has one compressed byte, with a decoded length of 0.
const std::vector<EmbeddedAsset> kTable = {
    {"/app.js", "text/javascript", kAppJs, sizeof kAppJs, 14},
    {"/big.txt", "text/plain; charset=utf-8", kBigTxt, sizeof kBigTxt, 10000},
    {"/docs.html", "text/html; charset=utf-8", kDocsHtml, sizeof kDocsHtml, 11},
    {"/empty.css", "text/css", kEmptyCss, sizeof kEmptyCss, 0},
    {"/index.html", "text/html; charset=utf-8", kIndexHtml, sizeof kIndexHtml, 26},
    {"/sub/index.html", "text/html; charset=utf-8", kSubIndex, sizeof kSubIndex, 10},
};

// The table is captured by reference and the lookup returns pointers into it, so it must outlive
// each server built on it and must not grow in the meantime. A path that is not in the table gives
// null.
AssetLookup lookup_in(const std::vector<EmbeddedAsset>& table) {
    return [&table](std::string_view path) -> const EmbeddedAsset* {
        auto it = std::find_if(table.begin(), table.end(), [&](const EmbeddedAsset& a) { return a.path == path; });
        return it == table.end() ? nullptr : &*it;
    };
}

// Short on purpose for the comparisons: the server has to pass this text on unchanged.
constexpr const char* kCsp = "default-src 'self'";

TEST(AssetServer, ResolvesPathsWithFallbacks) {
    const AssetServer server(lookup_in(kTable), kCsp);
    // The path is tried as it stands, then with ".html", then with "/index.html", and last the
    // root index. Query and fragment are cut first. Percent escapes are decoded before dot
    // segments are resolved: "/sub/%2e%2e/app.js" becomes "/sub/../app.js" and then "/app.js".
    const struct {
        const char* request;
        const char* served;
    } cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/app.js", "/app.js"},
        {"/app.js?v=3#top", "/app.js"},
        {"/docs", "/docs.html"},            // path + ".html"
        {"/sub", "/sub/index.html"},        // path + "/index.html"
        {"/sub/", "/sub/index.html"},
        {"/markets/BTC-USDT", "/index.html"},  // application route
        {"/%61pp.js", "/app.js"},
        {"/sub/../app.js", "/app.js"},
        {"/sub/%2e%2e/app.js", "/app.js"},
        {"/../../../etc/passwd", "/index.html"},  // ".." never climbs above the root
        {"//./app.js", "/app.js"},
        {"/APP.JS", "/index.html"},  // paths are case-sensitive
    };
    for (const auto& c : cases) {
        const auto r = server.serve(c.request);
        // Even an unknown path is answered with 200 and the root index, because it may be a route
        // that the page itself handles.
        EXPECT_EQ(r.status, 200) << c.request;
        EXPECT_EQ(r.resolved_path, c.served) << c.request;
    }
}

TEST(AssetServer, MimeAndCspOnlyOnHtml) {
    const AssetServer server(lookup_in(kTable), kCsp);
    // "/docs" is here because the type and the policy must follow the file that was found, not the
    // path that was asked for.
    const struct {
        const char* request;
        const char* mime;
        bool csp;
    } cases[] = {
        {"/index.html", "text/html; charset=utf-8", true},
        {"/docs", "text/html; charset=utf-8", true},
        {"/app.js", "text/javascript", false},
        {"/empty.css", "text/css", false},
        {"/big.txt", "text/plain; charset=utf-8", false},
    };
    for (const auto& c : cases) {
        const auto r = server.serve(c.request);
        EXPECT_EQ(r.mime, c.mime) << c.request;
        // Name and value must both match, so a header with another policy does not count as
        // present.
        const bool has_csp = std::any_of(r.headers.begin(), r.headers.end(), [](const auto& h) {
            return h.first == "Content-Security-Policy" && h.second == kCsp;
        });
        EXPECT_EQ(has_csp, c.csp) << c.request;
    }
}

TEST(AssetServer, DecompressesBodies) {
    const AssetServer server(lookup_in(kTable), kCsp);
    std::string big;
    // 1250 times 8 letters makes 10000 bytes, the decoded length that the table states for this
    // file.
    for (int i = 0; i < 1250; ++i) big += "abcdefgh";
    EXPECT_EQ(server.serve("/big.txt").body, big);
    EXPECT_EQ(server.serve("/app.js").body, "console.log(1)");
    EXPECT_EQ(server.serve("/").body, "<!doctype html><p>home</p>");
    EXPECT_EQ(server.serve("/empty.css").body, "");
}

TEST(AssetServer, DamagedOrMissingData) {
    const unsigned char garbage[] = {0xff, 0x00, 0x13, 0x37};
    // The decoded length in the table is a strict check: the stream must yield exactly that many
    // bytes. The first entry is no valid stream at all, which also shows that a damaged index is
    // an error and not a missing file.
    const std::vector<EmbeddedAsset> table = {
        {"/index.html", "text/html; charset=utf-8", garbage, sizeof garbage, 10},
        // The stream holds 14 bytes, the table claims 20: refused, not padded.
        {"/short.js", "text/javascript", kAppJs, sizeof kAppJs, 20},
        // The stream holds 14 bytes, the table claims 5: refused, not cut.
        {"/long.js", "text/javascript", kAppJs, sizeof kAppJs, 5},
    };
    const AssetServer server(lookup_in(table), kCsp);
    for (const char* path : {"/index.html", "/short.js", "/long.js"}) {
        const auto r = server.serve(path);
        EXPECT_EQ(r.status, 500) << path;
        // A failed answer has no headers at all, so the policy is missing even for the HTML path.
        EXPECT_TRUE(r.headers.empty()) << path;
    }

    // With only "/app.js" in the table the last fallback finds nothing either. This is the one
    // case that gives 404, and the resolved path stays empty.
    const std::vector<EmbeddedAsset> no_index = {kTable[0]};
    const auto r = AssetServer(lookup_in(no_index), kCsp).serve("/nothing");
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(r.resolved_path.empty());
}

TEST(HostConfig, OriginsAndPolicy) {
    const struct {
        const char* url;
        const char* origin;
    } cases[] = {
        {"https://api.quon.com", "https://api.quon.com"},
        {"wss://wbs.quon.com/ws", "wss://wbs.quon.com"},
        {"https://127.0.0.1:8443/api?x=1", "https://127.0.0.1:8443"},
        {"WSS://Example.COM/ws", "wss://example.com"},
        {"app://localhost/index.html", "app://localhost"},
        {"about:blank", ""},
        {"https:///path", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(app_config::url_origin(c.url), c.origin) << c.url;

    // Both service addresses are set, yet neither appears in the policy: connect-src stays at
    // 'self', so the page itself cannot connect to them directly.
    app_config::HostConfig config;
    config.rest_base_url = "https://127.0.0.1:8443";
    config.ws_base_url = "wss://127.0.0.1:8444/ws";
    EXPECT_EQ(config.content_security_policy(),
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
              "img-src 'self' data: blob:; connect-src 'self'; object-src 'none'; base-uri 'none'; "
              "form-action 'none'; frame-src 'none'");

    // Pins the values the product is built with. The version changes between releases, so it is
    // only checked for being present.
    const auto product = app_config::host_config();
    EXPECT_EQ(product.product_name, "Halvorix");
    EXPECT_EQ(product.identifier, "com.halvorix.app");
    EXPECT_FALSE(product.version.empty());
    EXPECT_EQ(product.window.width, 1440);
    EXPECT_EQ(product.window.min_height, 620);
    EXPECT_FALSE(product.window.decorations);
}

}  // namespace
}  // namespace halvorix::shell
