/*
 * Expands a compiled-in Brotli stream into a buffer of its recorded size, accepting only an exact
 * fit.
 */
#include "app/embedded_assets.h"

#include <brotli/decode.h>

namespace halvoran::app {

std::optional<std::string> decompress_asset(const EmbeddedAsset& asset) {
    std::string out(asset.served_size, '\0');
    // Goes in as the buffer's capacity and comes back as the bytes written.
    size_t out_size = out.size();
    auto result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &out_size,
                                          reinterpret_cast<uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.served_size) {
        return std::nullopt;
    }
    return out;
}

}  // namespace halvoran::app
