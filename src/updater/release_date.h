// Release dates of update feeds: RFC 3339 date-times (with a "Z" or "+hh:mm" offset), kept as
// the feed wrote them, and the text form of DesktopUpdateInfo's `date`:
// "2025-06-30 23:59:59.25 +08:00:00" (hour without a leading zero, the fraction as nine digits
// less their trailing zeros, at least one kept).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvoran::updater {

struct ReleaseDate {
    int32_t year = 1970;
    uint8_t month = 1, day = 1, hour = 0, minute = 0, second = 0;
    uint32_t nanosecond = 0;
    int32_t offset_seconds = 0;  // east of UTC
    bool operator==(const ReleaseDate&) const = default;
};

// A leap second (":60") is read as the last nanosecond of the minute before it.
std::optional<ReleaseDate> parse_rfc3339(std::string_view text);
std::string format_update_date(const ReleaseDate& date);

}  // namespace halvoran::updater
