// The web UI compiled into the executable: three Brotli-compressed files in a perfect-hash table
// generated at build time, the script hash for the content security policy, and the compiled-in
// configuration text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvoran::app {

struct EmbeddedAsset {
    std::string_view path;  // absolute, e.g. "/index.html"
    std::span<const uint8_t> brotli;
    std::size_t served_size;
    std::string_view content_type;
};

// One hash of the path and one key comparison; allocates nothing.
const EmbeddedAsset* find_embedded_asset(std::string_view path);
std::span<const EmbeddedAsset> embedded_assets();
// The decompressed bytes, or nothing when the stored stream is damaged.
std::optional<std::string> decompress_asset(const EmbeddedAsset& asset);

// "'sha256-…'" of the served script module (53 characters).
std::string_view csp_script_hash();
// The served path of the script module and of the style sheet, as named by the web build.
std::string_view script_module_path();
std::string_view style_sheet_path();

// The placeholder in the page's inline style element that each load fills with a fresh nonce.
inline constexpr std::string_view STYLE_NONCE_PLACEHOLDER = "__HALVORAN_STYLE_NONCE__";

// The whole configuration as one JSON text (the source the AppContext is parsed from).
extern const std::string_view EMBEDDED_CONFIG_JSON;

// The perfect-hash function shared by the generator and the lookup.
inline uint64_t asset_hash(std::string_view key, uint64_t seed) {
    uint64_t h = 1469598103934665603ull ^ seed;
    for (unsigned char c : key) {
        h ^= c;
        h *= 1099511628211ull;
    }
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 32;
    return h;
}

}  // namespace halvoran::app
