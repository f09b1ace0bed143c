// The web UI's reports are untrusted text: whatever arrives, a kept error message is short,
// plain and free of the secret markers, an accepted activity entry is plain and has no "@",
// and a milestone's time is capped.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "core/log_scrub.h"
#include "desktop/renderer_reports.h"
#include "fuzz_support.h"

using namespace halvoran;

namespace {

// Folds only A to Z and leaves the bytes of multi-byte characters alone, so the marker search
// below finds TOKEN= as well as token=.
std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

// The input is "kind\0message\0entry\0milestone\0elapsed".
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto parts = fuzz::split_on_nul(fuzz::as_text(data, size));
    // Missing fields become empty strings and a sixth or later one is dropped, so the five
    // references bound below exist for every input. They point into parts, which must not be
    // resized again.
    parts.resize(5);
    const auto& [kind, message, entry, milestone, elapsed_text] =
        std::tie(parts[0], parts[1], parts[2], parts[3], parts[4]);

    const auto error = desktop::renderer_error_line(kind, message);
    FUZZ_CHECK(error.accepted == (kind == "error" || kind == "unhandled_rejection"));
    // A message replaced as a whole by the redaction text is exempt from the checks on kept text.
    if (error.accepted && error.message != desktop::RENDERER_ERROR_REDACTED) {
        FUZZ_CHECK(!error.message.empty() &&
                   error.message.size() <= desktop::RENDERER_ERROR_MAX_BYTES);
        FUZZ_CHECK(!desktop::contains_control_character(error.message));
        FUZZ_CHECK(core::is_valid_utf8(error.message));
        const auto text = lower(error.message);
        for (const char* marker :
             {"token=", "password=", "passwd=", "secret=", "api_key=", "private_key="}) {
            FUZZ_CHECK(text.find(marker) == std::string::npos);
        }
    }

    const auto activity = desktop::client_activity_line(entry);
    if (activity.accepted) {
        FUZZ_CHECK(activity.message == entry);
        FUZZ_CHECK(!entry.empty() && entry.size() <= desktop::ACTIVITY_ENTRY_MAX_BYTES);
        FUZZ_CHECK(entry.find('@') == std::string::npos);
        // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative and
        // fail the 0x20 comparison.
        for (unsigned char c : entry) FUZZ_CHECK(c >= 0x20 && c != 0x7F);
    } else {
        FUZZ_CHECK(activity.event == "renderer.activity_rejected");
    }

    uint64_t elapsed = 0;
    // Turns any bytes into a number in base 131, wrapping modulo 2^64: "12" gives 49 * 131 + 50 =
    // 6469, and an empty field gives 0. Long fields thus reach values on both sides of the cap.
    for (unsigned char c : elapsed_text) elapsed = elapsed * 131 + c;
    const auto mark = desktop::renderer_milestone_line(milestone, elapsed);
    FUZZ_CHECK(mark.accepted ==
               (milestone == "bootstrap_painted" || milestone == "first_status_rendered"));
    if (mark.accepted) {
        const auto shown = std::stoull(mark.message.substr(std::string("elapsed_ms=").size()));
        FUZZ_CHECK(shown == std::min<uint64_t>(elapsed, desktop::MILESTONE_ELAPSED_CAP_MS));
    }
    return 0;
}
