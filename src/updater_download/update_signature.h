// Minisign verification of a downloaded update package against the updater public key of the
// compiled-in configuration. The package is read in chunks and never held whole: the prehashed
// form ("ED") hashes it with BLAKE2b-512, the legacy form ("Ed") feeds it through the SHA-512 of
// the Ed25519 check. Both forms need the global signature over the trusted comment as well.
//
//   // config_json: the compiled-in configuration text (app::EMBEDDED_CONFIG_JSON, or
//   // updater::UPDATER_CONFIG_JSON in code that must not link the embedded assets)
//   auto ok = verify_update_signature_file(config_json, package_path, offer.signature);
//   if (!ok) log(ok.error());  // one of the five texts below
//
// Every function keeps no state and may be called from any thread. Reading a file blocks: call
// it on the blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/regular_file.h"

namespace halvoran::updater_download {

inline constexpr std::string_view CONFIG_INVALID = "the embedded updater configuration is invalid";
inline constexpr std::string_view PUBKEY_MISSING = "the embedded updater public key is missing";
inline constexpr std::string_view PUBKEY_INVALID = "the embedded updater public key is invalid";
inline constexpr std::string_view SIGNATURE_MALFORMED = "the update signature is malformed";
inline constexpr std::string_view SIGNATURE_REJECTED =
    "the downloaded update signature did not verify";

// Standard base64 with its "=" padding and zero trailing bits; nothing else (no line breaks).
std::optional<std::string> decode_strict_base64(std::string_view text);

struct MinisignPublicKey {
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 32> key{};
};

enum class SignatureForm : uint8_t { legacy, prehashed };

struct MinisignSignature {
    SignatureForm form = SignatureForm::prehashed;
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<uint8_t, 64> global_signature{};
};

// The text of a minisign public-key file: an "untrusted comment: " line, then the key line.
std::optional<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
// The text of a ".minisig" file: untrusted comment, signature, trusted comment, global signature.
std::optional<MinisignSignature> parse_minisign_signature(std::string_view text);

// Hands the package to `consume` in order, piece by piece; answers false when it cannot be read.
using PackageReader =
    std::function<bool(const std::function<void(std::span<const uint8_t>)>& consume)>;

// The verifier errors in the updater's words; the verifier's own errors are dropped.
std::string signature_malformed_error();
std::string signature_rejected_error();

// True when the package matches the signature made by `key`.
bool verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                     const PackageReader& package);

// The whole check: configuration text → key → signature text (base64 of a .minisig text) →
// package. Nothing on success, else CONFIG_INVALID, PUBKEY_MISSING, PUBKEY_INVALID,
// SIGNATURE_MALFORMED or SIGNATURE_REJECTED (also when the package cannot be read).
std::expected<void, std::string> verify_update_signature(std::string_view config_json,
                                                         const PackageReader& package,
                                                         std::string_view signature_text);
std::expected<void, std::string> verify_update_signature_file(std::string_view config_json,
                                                              const std::filesystem::path& package,
                                                              std::string_view signature_text);
// An open file, read from its current position to its end: a caller verifies the very file it
// goes on to install from.
std::expected<void, std::string> verify_update_signature_file(std::string_view config_json,
                                                              const core::FileDescriptor& package,
                                                              std::string_view signature_text);
#ifndef _WIN32
// The same for a bare descriptor.
std::expected<void, std::string> verify_update_signature_fd(std::string_view config_json, int fd,
                                                            std::string_view signature_text);
#endif
// The check of a package while the download writes it to `path`, on a thread of its own, so
// that little is left to read once the last byte has arrived. `written` passes on the
// download's progress: the file holds the package's first `bytes` bytes. `finish`, after the
// download has completed, reads the rest through the same descriptor and answers that
// descriptor with the check's result; it answers nothing when the check could not follow the
// file (it shrank, as when a download starts again from byte 0, or was replaced, or never
// appeared): the caller then checks the file from its start. Dropping it unfinished stops the
// thread.
class GrowingFileCheck {
  public:
    GrowingFileCheck(std::string config_json, std::string signature_text,
                     std::filesystem::path path);
    ~GrowingFileCheck();
    GrowingFileCheck(const GrowingFileCheck&) = delete;
    GrowingFileCheck& operator=(const GrowingFileCheck&) = delete;

    void written(uint64_t bytes);

    struct Checked {
        core::FileDescriptor file;  // the file the check read, from its first byte to its end
        std::expected<void, std::string> verified;
    };
    std::optional<Checked> finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

std::expected<void, std::string> verify_update_signature_bytes(std::string_view config_json,
                                                               std::span<const uint8_t> package,
                                                               std::string_view signature_text);

}  // namespace halvoran::updater_download
