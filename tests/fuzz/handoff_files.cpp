// The hand-off readers over any bytes found in "desktop-update-window.json" or
// "desktop-update-handoff.json": each answers a record or an error, accepts only what the strict
// JSON reader accepts, and the validity rule holds for any clock.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/strict_json.h"
#include "fuzz_support.h"
#include "services/handoff_files.h"

using namespace halvoran;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto text = fuzz::as_text(data, size);
    const auto window = core::parse_window_handoff(text);
    const auto update = core::parse_update_handoff(text);
    if (!window) FUZZ_CHECK(!window.error().empty());
    if (!update) FUZZ_CHECK(!update.error().empty());
    if (window || update) FUZZ_CHECK(core::parse_without_repeated_keys(text).has_value());

    // A clock taken from the input's first bytes, so the boundaries get explored too.
    uint64_t now = 0;
    std::memcpy(&now, data, size < sizeof now ? size : sizeof now);
    for (const uint64_t clock : {now, uint64_t{0}, std::numeric_limits<uint64_t>::max()}) {
        if (window) {
            const bool valid = core::window_handoff_is_valid(*window, "0.2.193", clock);
            if (valid) {
                FUZZ_CHECK(window->x.has_value() == window->y.has_value());
                FUZZ_CHECK(window->schema == core::WINDOW_HANDOFF_SCHEMA);
            }
        }
        if (update && core::update_handoff_is_valid(*update, "0.2.193", clock)) {
            FUZZ_CHECK(update->target_version == "0.2.193");
        }
    }
    return 0;
}
