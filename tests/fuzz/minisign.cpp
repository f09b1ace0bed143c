// The minisign readers and the whole signature check over any bytes. The input is split at NUL
// bytes into a public-key text, a signature text and a package: the readers never crash, strict
// base64 decodes only what encodes back to the same text, and the check answers one of its five
// texts or success, and success only when the key id matches.
#include <cstddef>
#include <cstdint>
#include <string>

#include <sodium.h>

#include "fuzz_support.h"
#include "updater_download/update_signature.h"

using namespace halvoran;

namespace {

std::string encode(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace updater_download;
    const auto parts = fuzz::split_on_nul(fuzz::as_text(data, size));
    const std::string key_text = parts.size() > 0 ? parts[0] : "";
    const std::string sig_text = parts.size() > 1 ? parts[1] : "";
    const std::string package = parts.size() > 2 ? parts[2] : "";

    for (const auto& text : {key_text, sig_text}) {
        if (const auto decoded = decode_strict_base64(text)) FUZZ_CHECK(encode(*decoded) == text);
    }
    const auto key = parse_minisign_public_key(key_text);
    const auto signature = parse_minisign_signature(sig_text);
    if (key && signature) {
        const bool ok = verify_minisign(*key, *signature, [&](const auto& consume) {
            consume(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(package.data()),
                                             package.size()));
            return true;
        });
        if (ok) FUZZ_CHECK(key->key_id == signature->key_id);
    }

    const std::string config = R"({"plugins":{"updater":{"pubkey":")" + encode(key_text) + "\"}}}";
    const auto result = verify_update_signature_bytes(
        config,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(package.data()), package.size()),
        encode(sig_text));
    if (result) {
        FUZZ_CHECK(key && signature);
    } else {
        const auto& e = result.error();
        FUZZ_CHECK(e == PUBKEY_INVALID || e == SIGNATURE_MALFORMED || e == SIGNATURE_REJECTED);
        if (!key) FUZZ_CHECK(e == PUBKEY_INVALID);
    }
    // The signature text straight from the input, as a feed would give it.
    const auto raw = verify_update_signature_bytes(config, {}, sig_text);
    FUZZ_CHECK(!raw || decode_strict_base64(sig_text).has_value());
    return 0;
}
