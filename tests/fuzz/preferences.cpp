// The preferences reader over any text found in "desktop-preferences.json": it answers a record
// or an error, and a record it accepts is written back as a text it reads as the same record.
#include <cstddef>
#include <cstdint>

#include "core/strict_json.h"
#include "fuzz_support.h"
#include "services/preferences.h"

using namespace halvoran;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto text = fuzz::as_text(data, size);
    const auto parsed = core::parse_preferences(text);
    if (!parsed) {
        FUZZ_CHECK(!parsed.error().empty());
        return 0;
    }
    // Only the strict reader's JSON can carry preferences.
    FUZZ_CHECK(core::parse_without_repeated_keys(text).has_value());

    // Texts that came out of the reader are valid UTF-8, so the writer never throws on them.
    const std::string written = core::write_preferences(*parsed);
    const auto reread = core::parse_preferences(written);
    FUZZ_CHECK(reread.has_value());
    FUZZ_CHECK(*reread == *parsed);
    FUZZ_CHECK(core::write_preferences(*reread) == written);
    return 0;
}
