/*
 * Checks that the embedded web assets can be looked up and decompressed, and that the page's
 * references and the script's CSP hash agree with them.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include "app/embedded_assets.h"

using namespace halvoran::app;

TEST(EmbeddedAssets, EveryFileIsFoundByItsExactPathAndDecompresses) {
    const auto assets = embedded_assets();
    ASSERT_EQ(assets.size(), 3u);
    for (const auto& asset : assets) {
        const auto* found = find_embedded_asset(asset.path);
        // Compares addresses, so the lookup must return the listed entry itself; two entries
        // sharing a path would fail here.
        ASSERT_EQ(found, &asset) << asset.path;
        auto bytes = decompress_asset(asset);
        ASSERT_TRUE(bytes) << asset.path;
        EXPECT_EQ(bytes->size(), asset.served_size);
        EXPECT_LT(asset.brotli.size(), asset.served_size) << asset.path;
    }
    // Near misses: no leading slash, a shortened name, other case, a trailing space, a bare
    // folder.
    for (const char* missing : {"", "/", "index.html", "/index.htm", "/INDEX.HTML", "/index.html ", "/assets/"}) {
        EXPECT_EQ(find_embedded_asset(missing), nullptr) << missing;
    }
    EXPECT_NE(find_embedded_asset(script_module_path()), nullptr);
    EXPECT_NE(find_embedded_asset(style_sheet_path()), nullptr);
}

TEST(EmbeddedAssets, PageNamesTheTwoAssetsAndTheHashMatchesTheScript) {
    auto page = decompress_asset(*find_embedded_asset("/index.html"));
    ASSERT_TRUE(page);
    EXPECT_NE(page->find("src=\"." + std::string(script_module_path()) + "\""), std::string::npos);
    EXPECT_NE(page->find("href=\"." + std::string(style_sheet_path()) + "\""), std::string::npos);
    EXPECT_NE(page->find(STYLE_NONCE_PLACEHOLDER), std::string::npos);
    EXPECT_EQ(page->find("<script>"), std::string::npos);

    auto script = decompress_asset(*find_embedded_asset(script_module_path()));
    ASSERT_TRUE(script);
    unsigned char digest[crypto_hash_sha256_BYTES];
    // Hashes the decompressed script, not its brotli bytes.
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script->data()), script->size());
    char b64[64];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    EXPECT_EQ(csp_script_hash(), "'sha256-" + std::string(b64) + "'");
    // 32 digest bytes give 44 padded base64 characters; with "sha256-" (7) and two quotes that
    // makes 53.
    EXPECT_EQ(csp_script_hash().size(), 53u);
}
