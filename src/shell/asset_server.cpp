/*
 * Answers page requests from a table of Brotli-compressed files. serve() reduces the request to a
 * canonical path, tries a few names through the injected lookup and unpacks the entry it finds
 * into the response body. Failures come back as ordinary responses with status 404 or 500 and a
 * plain-text body. serve() is const and stores nothing between calls.
 */
#include "shell/asset_server.hpp"

#include <brotli/decode.h>

#include <string>
#include <vector>

namespace halvorix::shell {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A prefix test, so "text/html; charset=utf-8" counts too.
bool is_html(std::string_view mime) { return mime.starts_with("text/html"); }

}  // namespace

std::string normalize_request_path(std::string_view request_path) {
    std::string_view p = request_path;
    if (auto cut = p.find_first_of("?#"); cut != std::string_view::npos) p = p.substr(0, cut);

    std::string decoded;
    decoded.reserve(p.size());
    for (std::size_t i = 0; i < p.size(); ++i) {
        // Both digits must be present and valid, otherwise the percent sign is copied as it
        // stands. Decoding comes before the split, so "%2F" (2 * 16 + 15 = 47, a slash) separates
        // segments and "%2e%2e" counts as "..". The result is not decoded again: "%252e" ends as
        // "%2e".
        if (p[i] == '%' && i + 2 < p.size() && hex_value(p[i + 1]) >= 0 && hex_value(p[i + 2]) >= 0) {
            decoded += static_cast<char>(hex_value(p[i + 1]) * 16 + hex_value(p[i + 2]));
            i += 2;
        } else {
            decoded += p[i];
        }
    }

    // Resolve the segments; ".." at the top stays at the top.
    std::vector<std::string_view> segs;
    // segs holds views into decoded, so that string must not change until out is built.
    std::string_view rest = decoded;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view seg = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            if (!segs.empty()) segs.pop_back();
            continue;
        }
        segs.push_back(seg);
    }
    std::string out;
    for (auto s : segs) out.append("/").append(s);
    // A trailing slash names the folder: keep it so "/docs/" tries "/docs/index.html".
    if (out.empty()) return "/";
    if (decoded.ends_with('/')) out += '/';
    return out;
}

Result<std::string> brotli_decompress(const unsigned char* data, std::size_t size, std::size_t raw_size) {
    std::string out(raw_size, '\0');
    std::size_t out_size = raw_size;
    // out_size goes in as the capacity and comes back as the bytes written: a longer stream fails
    // for lack of room, a shorter one is caught by the comparison.
    if (BrotliDecoderDecompress(size, data, &out_size, reinterpret_cast<uint8_t*>(out.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        out_size != raw_size) {
        return err("recurso incrustado dañado");
    }
    return out;
}

AssetServer::AssetServer(AssetLookup lookup, std::string content_security_policy)
    : lookup_(std::move(lookup)), csp_(std::move(content_security_policy)) {}

AssetResponse AssetServer::serve(std::string_view request_path) const {
    const std::string path = normalize_request_path(request_path);
    const EmbeddedAsset* asset = nullptr;
    if (path.ends_with('/')) {
        asset = lookup_(path + "index.html");
    } else {
        asset = lookup_(path);
        if (!asset) asset = lookup_(path + ".html");
        if (!asset) asset = lookup_(path + "/index.html");
    }
    // An unknown name such as "/x.js" also ends here and gets the index page with status 200; 404
    // is left for a table without "/index.html".
    if (!asset) asset = lookup_("/index.html");

    AssetResponse r;
    if (!asset) {
        r.status = 404;
        r.mime = "text/plain; charset=utf-8";
        r.body = "not found";
        return r;
    }
    auto body = brotli_decompress(asset->data, asset->size, asset->raw_size);
    if (!body) {
        r.status = 500;
        r.mime = "text/plain; charset=utf-8";
        r.body = body.error();
        return r;
    }
    r.mime = std::string(asset->mime);
    r.body = std::move(*body);
    r.resolved_path = std::string(asset->path);
    if (is_html(asset->mime)) r.headers.emplace_back("Content-Security-Policy", csp_);
    return r;
}

}  // namespace halvorix::shell
