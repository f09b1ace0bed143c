/*
 * Reads an RFC 3339 date-time by fixed character positions, then walks the optional fraction and
 * the offset with a cursor, and prints the result in the feed date's display form. Local time and
 * offset are stored side by side and never converted to UTC, so the printed text shows the clock
 * the feed wrote. A field out of range, or text left over at the end, gives no date.
 */
#include "updater/release_date.h"

#include <fmt/format.h>

namespace halvoran::updater {
namespace {

// Reads exactly count decimal digits from position at. Text that is too short or holds another
// character there gives nothing, so signs and blanks are refused.
std::optional<uint32_t> digits(std::string_view text, size_t at, size_t count) {
    if (at + count > text.size()) return std::nullopt;
    uint32_t value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(text[i] - '0');
    }
    return value;
}

// 2024 and 2000 are leap years, 1900 is not.
bool is_leap(uint32_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must already be 1 to 12, as it indexes the table.
uint32_t days_in_month(uint32_t year, uint32_t month) {
    static constexpr uint8_t DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : DAYS[month - 1];
}

}  // namespace

std::optional<ReleaseDate> parse_rfc3339(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
    const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2), minute = digits(text, 14, 2),
               second = digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    // The seconds were read at positions 17 and 18, so the text has at least 19 characters and
    // these indexes are in range.
    if (text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return std::nullopt;
    if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
    // The month's range is tested first because days_in_month relies on it.
    if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month))
        return std::nullopt;
    if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

    ReleaseDate date;
    date.year = static_cast<int32_t>(*year);
    date.month = static_cast<uint8_t>(*month);
    date.day = static_cast<uint8_t>(*day);
    date.hour = static_cast<uint8_t>(*hour);
    date.minute = static_cast<uint8_t>(*minute);
    date.second = static_cast<uint8_t>(*second);

    // The fixed part, such as "2025-06-30T23:59:59", is 19 characters long.
    size_t at = 19;
    if (at < text.size() && text[at] == '.') {
        ++at;
        const size_t first = at;
        // Each digit is worth a tenth of the one before: ".25" gives 200,000,000 + 50,000,000
        // nanoseconds. After nine digits the scale is 0.
        uint32_t nanos = 0, scale = 100'000'000;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            nanos += static_cast<uint32_t>(text[at] - '0') * scale;  // digits past the ninth drop
            scale /= 10;
            ++at;
        }
        // A point needs at least one digit after it.
        if (at == first) return std::nullopt;
        date.nanosecond = nanos;
    }
    if (at >= text.size()) return std::nullopt;
    if (text[at] == 'Z' || text[at] == 'z') {
        ++at;
    } else if (text[at] == '+' || text[at] == '-') {
        // For "+08:00" the hours start one past the sign, the colon stands at three and the
        // minutes start at four; the offset becomes 28,800 seconds.
        const auto oh = digits(text, at + 1, 2), om = digits(text, at + 4, 2);
        if (!oh || !om || at + 3 >= text.size() || text[at + 3] != ':' || *oh > 23 || *om > 59)
            return std::nullopt;
        const int32_t offset = static_cast<int32_t>(*oh * 3600 + *om * 60);
        date.offset_seconds = text[at] == '-' ? -offset : offset;
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;
    // This runs after the fraction is read, so a fraction given with second 60 is overwritten:
    // "23:59:60.5" becomes 23:59:59.999999999.
    if (date.second == 60) {
        // A leap second stands in for the end of the minute it closes.
        date.second = 59;
        date.nanosecond = 999'999'999;
    }
    return date;
}

std::string format_update_date(const ReleaseDate& date) {
    // 250,000,000 becomes "25", and zero is cut down to a single "0".
    std::string fraction = fmt::format("{:09}", date.nanosecond);
    while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
    // The sign is printed on its own, so the divisions work on the magnitude: -19,800 seconds
    // gives "-05:30:00".
    const int32_t magnitude = date.offset_seconds < 0 ? -date.offset_seconds : date.offset_seconds;
    return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:{:02}", date.year,
                       date.month, date.day, date.hour, date.minute, date.second, fraction,
                       date.offset_seconds < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60,
                       magnitude % 60);
}

}  // namespace halvoran::updater
