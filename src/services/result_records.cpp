/*
 * Builds the JSON form of the command results. Each to_value fills an ordered object, so keys come
 * out in the order they are assigned, and each to_json passes that object through dump_record,
 * which gives every record the same compact format. Absent optional values are written as null
 * instead of being left out, so the set of keys stays fixed. A few values are derived on the way
 * out: decoded process output, fields masked by the flag that gives them meaning, and the download
 * percentage.
 */
#include "services/result_records.h"

#include <algorithm>
#include <limits>

#include "platform/child_process.h"

namespace halvoran::core {
namespace {

using nlohmann::ordered_json;

// Both branches are wrapped in ordered_json because the conditional operator needs one common
// type.
ordered_json optional_text(const std::optional<std::string>& text) {
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

}  // namespace

std::string dump_record(const ordered_json& value) {
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

ordered_json CliRunResult::to_value() const {
    ordered_json j = ordered_json::object();
    // Null keeps a run without a code apart from one that ended with code 0.
    j["code"] = code ? ordered_json(*code) : ordered_json(nullptr);
    // Decoded here and not left to dump_record, whose replacement acts only while dumping, so
    // callers that take to_value get decoded text too.
    j["stdout"] = platform::decode_utf8_lossy(standard_output);
    j["stderr"] = platform::decode_utf8_lossy(standard_error);
    return j;
}
std::string CliRunResult::to_json() const {
    return dump_record(to_value());
}

std::string_view to_text(ElevatedStatus status) {
    // There is no default label, so a compiler with switch warnings on can point out a newly added
    // status. The error case and any value outside the enumeration reach the final return, so an
    // unknown status is never reported as "ok".
    switch (status) {
        case ElevatedStatus::ok:
            return "ok";
        case ElevatedStatus::denied:
            return "denied";
        case ElevatedStatus::error:
            break;
    }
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
    // Null tells an absent text from an empty one, here and for owned_by.
    j["program"] = optional_text(program);
    j["owned_by"] = optional_text(owned_by);
    j["legacy"] = legacy;
    return j;
}
std::string AutostartState::to_json() const {
    return dump_record(to_value());
}

// Adds its two keys to an object the caller owns, so they can also sit inside a larger record
// under the same names. `object` must be a JSON object or null; the library throws on a text key
// into anything else.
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
    // A quit flag counts only while a request is pending: pending false with quit true is written
    // as false.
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
    // Outside a recovery the version is blanked, so a value still held in the record does not
    // reach the reader. The key itself stays.
    j["target_version"] = recovering ? target_version : std::string();
    return j;
}
std::string DesktopUpdateHandoffStatus::to_json() const {
    return dump_record(to_value());
}

// Answers a whole percentage from 0 to 100, rounded down: 199 of 200 gives 19900 / 200 = 99. An
// unknown or zero total gives no value, which also keeps the division below from dividing by zero.
std::optional<uint8_t> progress_percent(uint64_t downloaded, std::optional<uint64_t> total) {
    if (!total || *total == 0) return std::nullopt;
    uint64_t scaled = 0;
    // Multiplying first keeps the precision that integer division would lose, but above about
    // 1.8e17 the product no longer fits 64 bits. The largest value then stands in for the wrapped
    // one.
    if (__builtin_mul_overflow(downloaded, uint64_t{100}, &scaled)) {
        scaled = std::numeric_limits<uint64_t>::max();
    }
    // The cap covers a download that outgrows its announced total: 300 of 200 gives 150, answered
    // as 100. It also guarantees that the result fits uint8_t.
    return static_cast<uint8_t>(std::min<uint64_t>(scaled / *total, 100));
}

ordered_json DesktopUpdateProgress::to_value() const {
    ordered_json j = ordered_json::object();
    j["downloaded"] = downloaded;
    j["total"] = total ? ordered_json(*total) : ordered_json(nullptr);
    const auto percent = progress_percent(downloaded, total);
    // Null for a total of zero as well as for a missing one, so `total` can be 0 while `percent`
    // is null.
    j["percent"] = percent ? ordered_json(*percent) : ordered_json(nullptr);
    return j;
}
std::string DesktopUpdateProgress::to_json() const {
    return dump_record(to_value());
}

}  // namespace halvoran::core
