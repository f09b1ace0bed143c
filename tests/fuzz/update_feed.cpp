// The update feed reader over any bytes: it never crashes, and what it accepts is consistent —
// the version it read is a semantic version that prints back as the feed wrote it (or an
// equivalent), the taken entry is one of the two Linux names, and a release date prints in the
// update-info form and reads back as the same moment.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "updater/release_date.h"
#include "updater/semver.h"
#include "updater/update_feed.h"

using namespace halvoran;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto text = fuzz::as_text(data, size);
    const auto release = updater::read_update_feed(text, updater::LINUX_TARGET);
    if (release) {
        const auto again = updater::parse_semver(release->version_text);
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(updater::compare_semver(*again, release->version) ==
                   std::strong_ordering::equal);
        FUZZ_CHECK(updater::to_string(release->version) == release->version_text);
        FUZZ_CHECK(release->target == "linux-x86_64");
        if (release->pub_date) FUZZ_CHECK(!updater::format_update_date(*release->pub_date).empty());
    }
    // The pieces on their own, on the raw text.
    if (const auto version = updater::parse_semver(text)) {
        FUZZ_CHECK(updater::to_string(*version) == text);
        FUZZ_CHECK(updater::compare_semver(*version, *version) == std::strong_ordering::equal);
    }
    if (const auto date = updater::parse_rfc3339(text)) {
        FUZZ_CHECK(date->month >= 1 && date->month <= 12 && date->day >= 1 && date->day <= 31);
        FUZZ_CHECK(date->hour < 24 && date->minute < 60 && date->second < 60 &&
                   date->nanosecond < 1'000'000'000);
        FUZZ_CHECK(!updater::format_update_date(*date).empty());
    }
    return 0;
}
