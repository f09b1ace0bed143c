/*
 * Turns result structs into JSON records. Each to_value builds an ordered_json in which keys keep
 * the order of their assignment, so moving a line changes the output; each to_json passes that
 * value through dump_record, the common serializer. Captured standard output and error are decoded
 * to valid UTF-8 first. Absent optional values are written as null rather than left out, and a few
 * fields are derived or masked on the way out, such as the download percent.
 */
#include "shell/result_records.h"

#include <algorithm>
#include <limits>

namespace halvoran::shell {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

bool in_range(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

ordered_json optional_text(const std::optional<std::string>& text) {
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

}  // namespace

// Valid sequences are copied unchanged and broken ones become U+FFFD. For E2 82 41 the lead wants
// two bytes, 82 fits and 41 does not: one U+FFFD replaces E2 82 and 41 is then read as "A". ED A0
// 80, a surrogate, gives three, because A0 fails the narrowed first range and each byte is then
// replaced alone.
std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        // Number of continuation bytes and the allowed range of the first one; the narrower
        // first ranges exclude overlong forms, surrogates and values above U+10FFFF.
        size_t needed = 0;
        unsigned char first_low = 0x80;
        unsigned char first_high = 0xBF;
        if (in_range(lead, 0xC2, 0xDF)) {
            needed = 1;
        } else if (lead == 0xE0) {
            needed = 2, first_low = 0xA0;
        } else if (in_range(lead, 0xE1, 0xEC) || in_range(lead, 0xEE, 0xEF)) {
            needed = 2;
        } else if (lead == 0xED) {
            needed = 2, first_high = 0x9F;
        } else if (lead == 0xF0) {
            needed = 3, first_low = 0x90;
        } else if (in_range(lead, 0xF1, 0xF3)) {
            needed = 3;
        } else if (lead == 0xF4) {
            needed = 3, first_high = 0x8F;
        } else {
            // 80 to C1 and F5 to FF cannot begin a sequence, so each such byte is replaced alone.
            out.append(REPLACEMENT);
            ++i;
            continue;
        }
        // Take continuation bytes while they fit; a sequence cut short is replaced as one unit
        // and decoding resumes at the byte that broke it.
        size_t taken = 0;
        while (taken < needed && i + 1 + taken < bytes.size()) {
            const auto next = static_cast<unsigned char>(bytes[i + 1 + taken]);
            const bool fits =
                taken == 0 ? in_range(next, first_low, first_high) : in_range(next, 0x80, 0xBF);
            if (!fits) break;
            ++taken;
        }
        if (taken == needed) {
            out.append(bytes.substr(i, needed + 1));
        } else {
            out.append(REPLACEMENT);
        }
        // Steps past the lead and the bytes taken, at least one, so the loop ends; the byte that
        // did not fit is left for the next round.
        i += taken + 1;
    }
    return out;
}

std::string dump_record(const ordered_json& value) {
    // Compact, with non-ASCII text left unescaped. The replace handler matters for strings that
    // were not decoded first, such as detail: the default one throws on invalid UTF-8.
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

ordered_json CliRunResult::to_value() const {
    ordered_json j = ordered_json::object();
    // null, not 0, when there is no exit code, so it cannot pass for success.
    j["code"] = code ? ordered_json(*code) : ordered_json(nullptr);
    j["stdout"] = decode_utf8_lossy(standard_output);
    j["stderr"] = decode_utf8_lossy(standard_error);
    return j;
}
std::string CliRunResult::to_json() const {
    return dump_record(to_value());
}

std::string_view to_text(ElevatedStatus status) {
    switch (status) {
        case ElevatedStatus::ok:
            return "ok";
        case ElevatedStatus::denied:
            return "denied";
        case ElevatedStatus::error:
            break;
    }
    // Placed after the switch so that a value outside the enum also reads as an error.
    return "error";
}

ordered_json ElevatedRunResult::to_value() const {
    ordered_json j = ordered_json::object();
    j["status"] = to_text(status);
    j["detail"] = detail;
    return j;
}
std::string ElevatedRunResult::to_json() const {
    return dump_record(to_value());
}

ordered_json RemoveDesktopAppResult::to_value() const {
    ordered_json j = ordered_json::object();
    j["removed"] = removed;
    j["detail"] = detail;
    return j;
}
std::string RemoveDesktopAppResult::to_json() const {
    return dump_record(to_value());
}

ordered_json LanguagePreference::to_value() const {
    ordered_json j = ordered_json::object();
    j["preference"] = preference;
    j["effective_locale"] = effective_locale;
    return j;
}
std::string LanguagePreference::to_json() const {
    return dump_record(to_value());
}

ordered_json AutostartState::to_value() const {
    ordered_json j = ordered_json::object();
    j["supported"] = supported;
    j["installed"] = installed;
    j["active"] = active;
    j["supervisor"] = supervisor;
    j["requires_approval"] = requires_approval;
    j["state"] = state;
    j["registration"] = registration;
    j["owned"] = owned;
    j["program"] = optional_text(program);
    j["owned_by"] = optional_text(owned_by);
    j["legacy"] = legacy;
    return j;
}
std::string AutostartState::to_json() const {
    return dump_record(to_value());
}

// Adds its keys to an object the caller already has, after whatever is in it, so the same two
// fields can be part of a larger record.
void write_window_close_request(ordered_json& object, const WindowCloseRequest& request) {
    object["requires_notice"] = request.requires_notice;
    object["resident"] = request.resident;
}

ordered_json WindowCloseRequest::to_value() const {
    ordered_json j = ordered_json::object();
    write_window_close_request(j, *this);
    return j;
}
std::string WindowCloseRequest::to_json() const {
    return dump_record(to_value());
}

ordered_json LaunchAtLoginState::to_value() const {
    ordered_json j = ordered_json::object();
    j["enabled"] = enabled;
    return j;
}
std::string LaunchAtLoginState::to_json() const {
    return dump_record(to_value());
}

ordered_json TrayDisconnectRequest::to_value() const {
    ordered_json j = ordered_json::object();
    j["pending"] = pending;
    // quit counts only with a pending request; a leftover true is written as false when pending is
    // false.
    j["quit"] = pending && quit;
    return j;
}
std::string TrayDisconnectRequest::to_json() const {
    return dump_record(to_value());
}

ordered_json ShellDiagnostics::to_value() const {
    ordered_json j = ordered_json::object();
    j["webview_runtime"] = webview_runtime;
    j["log_path"] = log_path;
    j["watchdog_reloads"] = watchdog_reloads;
    j["watchdog_restarts"] = watchdog_restarts;
    j["watchdog_exhausted"] = watchdog_exhausted;
    j["heartbeat_age_seconds"] = heartbeat_age_seconds;
    return j;
}
std::string ShellDiagnostics::to_json() const {
    return dump_record(to_value());
}

ordered_json ShellPreferences::to_value() const {
    ordered_json j = ordered_json::object();
    j["tray_available"] = tray_available;
    j["plain_terminal"] = plain_terminal;
    j["show_in_dock"] = show_in_dock;
    return j;
}
std::string ShellPreferences::to_json() const {
    return dump_record(to_value());
}

ordered_json DesktopUpdateHandoffStatus::to_value() const {
    ordered_json j = ordered_json::object();
    j["recovering"] = recovering;
    // A version left in the struct is hidden unless recovering is set, and the key stays a string,
    // empty rather than null.
    j["target_version"] = recovering ? target_version : std::string();
    return j;
}
std::string DesktopUpdateHandoffStatus::to_json() const {
    return dump_record(to_value());
}

// 50 of 200 gives 5000 / 200 = 25, rounded down. An unknown or zero total gives no percent, which
// also avoids dividing by zero.
std::optional<uint8_t> progress_percent(uint64_t downloaded, std::optional<uint64_t> total) {
    if (!total || *total == 0) return std::nullopt;
    uint64_t scaled = 0;
    if (__builtin_mul_overflow(downloaded, uint64_t{100}, &scaled)) {
        // A product too large for 64 bits is held at the maximum, so the percent may come out low
        // but does not wrap round.
        scaled = std::numeric_limits<uint64_t>::max();
    }
    // The cap comes before the cast: 300 of 100 gives 300, which uint8_t would turn into 44.
    return static_cast<uint8_t>(std::min<uint64_t>(scaled / *total, 100));
}

ordered_json DesktopUpdateProgress::to_value() const {
    ordered_json j = ordered_json::object();
    j["downloaded"] = downloaded;
    j["total"] = total ? ordered_json(*total) : ordered_json(nullptr);
    const auto percent = progress_percent(downloaded, total);
    j["percent"] = percent ? ordered_json(*percent) : ordered_json(nullptr);
    return j;
}
std::string DesktopUpdateProgress::to_json() const {
    return dump_record(to_value());
}

}  // namespace halvoran::shell
