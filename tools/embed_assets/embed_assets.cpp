// Build tool: takes the built web UI (one page, one script module, one style sheet) and the
// configured configuration text, and emits C++: the Brotli-compressed files in a perfect-hash
// table, the script hash for the content security policy, and the configuration text.
//
//   embed_assets <web-dist-dir> <app_config.json> <output-dir>

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../../src/app/embedded_assets.h"

namespace fs = std::filesystem;

namespace {

struct Input {
    std::string key;
    std::string content_type;
    std::string bytes;
    std::string compressed;
};

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "embed_assets: %s\n", message.c_str());
    std::exit(1);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string compress(const std::string& data) {
    size_t out_size = BrotliEncoderMaxCompressedSize(data.size());
    std::string out(out_size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                               data.size(), reinterpret_cast<const uint8_t*>(data.data()),
                               &out_size, reinterpret_cast<uint8_t*>(out.data()))) {
        fail("brotli compression failed");
    }
    out.resize(out_size);
    return out;
}

std::string sha256_base64(const std::string& data) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return b64;
}

std::string byte_array(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size() * 5);
    for (size_t i = 0; i < bytes.size(); ++i) {
        out += fmt::format("{}{}", static_cast<unsigned>(static_cast<unsigned char>(bytes[i])),
                           (i + 1) % 24 == 0 ? ",\n" : ",");
    }
    return out;
}

std::string cpp_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n\"\n\""; break;
            default:
                if (c < 0x20) {
                    out += fmt::format("\\{:03o}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// Hash and displace: a seed picks the bucket, a per-bucket displacement picks the slot.
struct PerfectHash {
    uint64_t seed = 0;
    std::vector<uint64_t> displacements;
    std::vector<size_t> slot_of;  // input index -> slot
};

PerfectHash build_perfect_hash(const std::vector<Input>& inputs) {
    const size_t n = inputs.size();
    for (uint64_t seed = 1; seed < 100000; ++seed) {
        std::vector<std::vector<size_t>> buckets(n);
        for (size_t i = 0; i < n; ++i) {
            buckets[halvoran::app::asset_hash(inputs[i].key, seed) % n].push_back(i);
        }
        std::vector<size_t> order(n);
        for (size_t i = 0; i < n; ++i) order[i] = i;
        std::sort(order.begin(), order.end(),
                  [&](size_t a, size_t b) { return buckets[a].size() > buckets[b].size(); });
        std::vector<bool> used(n, false);
        PerfectHash ph{seed, std::vector<uint64_t>(n, 0), std::vector<size_t>(n, 0)};
        bool ok = true;
        for (size_t b : order) {
            if (buckets[b].empty()) continue;
            bool placed = false;
            for (uint64_t d = 1; d < 10000 && !placed; ++d) {
                std::vector<size_t> slots;
                bool clash = false;
                for (size_t i : buckets[b]) {
                    size_t s = halvoran::app::asset_hash(inputs[i].key, d) % n;
                    if (used[s] || std::find(slots.begin(), slots.end(), s) != slots.end()) {
                        clash = true;
                        break;
                    }
                    slots.push_back(s);
                }
                if (clash) continue;
                for (size_t k = 0; k < slots.size(); ++k) {
                    used[slots[k]] = true;
                    ph.slot_of[buckets[b][k]] = slots[k];
                }
                ph.displacements[b] = d;
                placed = true;
            }
            if (!placed) {
                ok = false;
                break;
            }
        }
        if (ok) return ph;
    }
    fail("no perfect hash found");
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) fail("cannot write " + path.string());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) fail("usage: embed_assets <web-dist-dir> <app_config.json> <output-dir>");
    if (sodium_init() < 0) fail("libsodium failed to initialise");
    const fs::path dist = argv[1];
    const fs::path config = argv[2];
    const fs::path out_dir = argv[3];

    std::vector<Input> inputs;
    std::optional<std::string> script_key, style_key;
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
        if (!entry.is_regular_file()) continue;
        const auto rel = fs::relative(entry.path(), dist).generic_string();
        const auto ext = entry.path().extension().string();
        Input input{"/" + rel, "", read_file(entry.path()), ""};
        if (rel == "index.html") {
            input.content_type = "text/html; charset=utf-8";
        } else if (ext == ".js") {
            if (script_key) fail("the web build made more than one script module");
            script_key = input.key;
            input.content_type = "text/javascript; charset=utf-8";
        } else if (ext == ".css") {
            if (style_key) fail("the web build made more than one style sheet");
            style_key = input.key;
            input.content_type = "text/css; charset=utf-8";
        } else {
            fail("unexpected file in the web build: " + rel);
        }
        inputs.push_back(std::move(input));
    }
    if (inputs.size() != 3 || !script_key || !style_key) {
        fail("the web build must make exactly one page, one script module and one style sheet");
    }
    std::sort(inputs.begin(), inputs.end(),
              [](const Input& a, const Input& b) { return a.key < b.key; });

    std::string script_hash;
    for (auto& input : inputs) {
        if (input.key == "/index.html") {
            if (input.bytes.find(halvoran::app::STYLE_NONCE_PLACEHOLDER) == std::string::npos) {
                fail("the page has no style nonce placeholder");
            }
            if (input.bytes.find("<script>") != std::string::npos) {
                fail("the page must not carry an inline script");
            }
        }
        if (input.key == *script_key) script_hash = "'sha256-" + sha256_base64(input.bytes) + "'";
        input.compressed = compress(input.bytes);
    }

    const auto ph = build_perfect_hash(inputs);
    std::vector<size_t> input_at_slot(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) input_at_slot[ph.slot_of[i]] = i;

    std::string cpp = "// Generated by embed_assets from the web build. Do not edit.\n";
    cpp += "#include \"app/embedded_assets.h\"\n\nnamespace halvoran::app {\nnamespace {\n";
    for (size_t i = 0; i < inputs.size(); ++i) {
        cpp += fmt::format("const uint8_t asset_{}[] = {{\n{}}};\n", i, byte_array(inputs[i].compressed));
    }
    cpp += "const EmbeddedAsset table[] = {\n";
    for (size_t slot = 0; slot < inputs.size(); ++slot) {
        const auto i = input_at_slot[slot];
        cpp += fmt::format("    {{{}, {{asset_{}, sizeof asset_{}}}, {}u, {}}},\n",
                           cpp_string(inputs[i].key), i, i, inputs[i].bytes.size(),
                           cpp_string(inputs[i].content_type));
    }
    cpp += "};\nconst uint64_t displacements[] = {";
    for (auto d : ph.displacements) cpp += fmt::format("{}u, ", d);
    cpp += fmt::format("}};\nconstexpr uint64_t seed = {}u;\nconstexpr size_t count = {};\n}}  // namespace\n\n",
                       ph.seed, inputs.size());
    cpp += R"(const EmbeddedAsset* find_embedded_asset(std::string_view path) {
    const auto bucket = asset_hash(path, seed) % count;
    const auto slot = asset_hash(path, displacements[bucket]) % count;
    return table[slot].path == path ? &table[slot] : nullptr;
}

std::span<const EmbeddedAsset> embedded_assets() { return table; }
)";
    cpp += fmt::format("std::string_view csp_script_hash() {{ return {}; }}\n", cpp_string(script_hash));
    cpp += fmt::format("std::string_view script_module_path() {{ return {}; }}\n", cpp_string(*script_key));
    cpp += fmt::format("std::string_view style_sheet_path() {{ return {}; }}\n", cpp_string(*style_key));
    cpp += "}  // namespace halvoran::app\n";

    const auto config_text = read_file(config);
    std::string config_cpp = "// Generated by embed_assets from the configured app_config.json. Do not edit.\n";
    config_cpp += "#include \"app/embedded_assets.h\"\n\nnamespace halvoran::app {\n";
    config_cpp += fmt::format("const std::string_view EMBEDDED_CONFIG_JSON = {};\n", cpp_string(config_text));
    config_cpp += "}  // namespace halvoran::app\n";

    fs::create_directories(out_dir);
    write_file(out_dir / "embedded_assets.cpp", cpp);
    write_file(out_dir / "embedded_config.cpp", config_cpp);
    return 0;
}
