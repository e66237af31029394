#pragma once
// Serves the embedded interface, independent of the window toolkit: turns a
// request path into one response (status, MIME type, decompressed body and
// headers). A path that names no file falls back the way a single-page
// application expects: "/x" → "/x.html" → "/x/index.html" → "/index.html".
// HTML answers carry the Content-Security-Policy header.

#include "common/result.hpp"
#include "shell/embedded_assets.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorix::shell {

struct AssetResponse {
    int status = 200;
    std::string mime;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string resolved_path;  // the table entry that answered ("" for 404)
};

// Finds a table entry by its exact path (find_embedded_asset in the program;
// a table of the test's own in tests).
using AssetLookup = std::function<const EmbeddedAsset*(std::string_view path)>;

class AssetServer {
public:
    AssetServer(AssetLookup lookup, std::string content_security_policy);

    // Answers the request for `request_path` (an URI path; a query string or
    // fragment is ignored, "%XX" escapes are decoded, "." and ".." segments
    // are resolved without ever climbing above "/").
    AssetResponse serve(std::string_view request_path) const;

private:
    AssetLookup lookup_;
    std::string csp_;
};

// The canonical absolute form of an URI path as described above.
std::string normalize_request_path(std::string_view request_path);

// Decompresses a Brotli stream that must yield exactly `raw_size` bytes.
Result<std::string> brotli_decompress(const unsigned char* data, std::size_t size, std::size_t raw_size);

}  // namespace halvorix::shell
