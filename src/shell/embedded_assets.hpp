#pragma once
// The interface's files, compiled into the program. The table is generated at
// build time by tools/embed_assets from ui/dist: every file Brotli-compressed,
// sorted by path so a lookup is a binary search.

#include <cstddef>
#include <span>
#include <string_view>

namespace halvorix::shell {

struct EmbeddedAsset {
    std::string_view path;  // absolute request path, e.g. "/index.html"
    std::string_view mime;  // Content-Type of the file
    const unsigned char* data;  // Brotli-compressed bytes
    std::size_t size;       // compressed size
    std::size_t raw_size;   // size once decompressed
};

// The asset at exactly `path` ("/assets/app.js"), or nullptr.
const EmbeddedAsset* find_embedded_asset(std::string_view path);
// Every embedded asset, sorted by path.
std::span<const EmbeddedAsset> embedded_assets();

}  // namespace halvorix::shell
