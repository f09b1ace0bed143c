// Shared pieces of the updater's tests: the signature fixtures, base64 and a scratch directory.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

#include <sodium.h>

namespace halvoran::updater_test {

inline std::filesystem::path fixture(std::string_view name) {
    return std::filesystem::path(HALVORAN_TEST_FIXTURES) / "updater" / name;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();  // the terminating NUL
    return out;
}

// A configuration text whose updater public key is `pubkey_json` (a JSON value, written as is).
inline std::string config_with_pubkey_json(std::string_view pubkey_json) {
    return std::string(R"({"plugins":{"updater":{"endpoints":[],"pubkey":)") +
           std::string(pubkey_json) + "}}}";
}
inline std::string config_with_key_text(std::string_view key_text) {
    return config_with_pubkey_json("\"" + base64(key_text) + "\"");
}
inline std::string dev_config() {
    return config_with_key_text(read_file(fixture("dev-updater.pub")));
}

// The signature text a feed carries: base64 of the .minisig file.
inline std::string feed_signature(std::string_view minisig_name) {
    return base64(read_file(fixture(minisig_name)));
}

class ScratchDir {
  public:
    ScratchDir() {
#ifdef _WIN32
        // No mkdtemp: a name from the random generator, taken only when it is new.
        std::random_device random;
        do {
            path_ = std::filesystem::temp_directory_path() /
                    ("halvoran-updater-" + std::to_string(random()));
        } while (!std::filesystem::create_directory(path_));
#else
        std::string pattern =
            (std::filesystem::temp_directory_path() / "halvoran-updater-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
#endif
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace halvoran::updater_test
