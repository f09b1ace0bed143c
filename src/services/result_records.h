// The records the shell answers native commands with, and the update install's progress message.
// The web UI reads them by key: each is written as one compact JSON object whose keys are always
// present, in a fixed order, with null for an absent optional value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halvoran::core {

// Compact text of a record value; any invalid UTF-8 left in a text is replaced, never thrown on.
std::string dump_record(const nlohmann::ordered_json& value);

// A Windows status code with the high bit set arrives as a large unsigned value; the record
// carries the signed 32-bit value of the same bits.
constexpr int32_t exit_code_from_bits(uint32_t bits) {
    return static_cast<int32_t>(bits);
}

// One run of the command-line program. The outputs are the bytes as captured; they are decoded
// lossily when written.
struct CliRunResult {
    std::optional<int32_t> code;  // absent when the run produced no exit code
    std::string standard_output;
    std::string standard_error;

    nlohmann::ordered_json to_value() const;
    std::string to_json() const;
};

enum class ElevatedStatus : uint8_t { ok, denied, error };
std::string_view to_text(ElevatedStatus status);

// The only answer of an elevated run, failures included.
struct ElevatedRunResult {
    ElevatedStatus status = ElevatedStatus::error;
    std::string detail;

    nlohmann::ordered_json to_value() const;
    std::string to_json() const;
};

struct RemoveDesktopAppResult {
    bool removed = false;
    std::string detail;

    nlohmann::ordered_json to_value() const;
    std::string to_json() const;
};

struct LanguagePreference {
    std::string preference;        // "system", "en" or "zh-CN"
    std::string effective_locale;  // "en" or "zh-CN"

    nlohmann::ordered_json to_value() const;
    std::string to_json() const;
};

// The tunnel boot service's state; this platform never produces it, but the web UI reads the
// same keys elsewhere, so the shape is kept here.
struct AutostartState {
    bool supported = false;
    bool installed = false;
    bool active = false;
    std::string supervisor;
    bool requires_approval = false;
    std::string state;
    std::string registration;
    bool owned = false;
    std::optional<std::string> program;
    std::optional<std::string> owned_by;
    bool legacy = false;

    nlohmann::ordered_json to_value() const;
    std::string to_json() const;
};

// The answer of get_window_close_request and the payload of "window-close-requested".
struct WindowCloseRequest {
    bool requires_notice = false;
    bool resident = false;

    nlohmann::ordered_json to_value() const;
    std::string to_json() const;
};

// Writes the close request's keys into an object that is already open, so the command answer
// and the event payload cannot drift apart.
void write_window_close_request(nlohmann::ordered_json& object, const WindowCloseRequest& request);

struct LaunchAtLoginState {
    bool enabled = false;

    nlohmann::ordered_json to_value() const;
    std::string to_json() const;
};

struct TrayDisconnectRequest {
    bool pending = false;
    bool quit = false;  // written as false whenever nothing is pending

    nlohmann::ordered_json to_value() const;
    std::string to_json() const;
};

struct ShellDiagnostics {
    std::string webview_runtime;
    std::string log_path;  // empty when the log is not open
    uint64_t watchdog_reloads = 0;
    uint64_t watchdog_restarts = 0;
    bool watchdog_exhausted = false;
    uint64_t heartbeat_age_seconds = 0;

    nlohmann::ordered_json to_value() const;
    std::string to_json() const;
};

struct ShellPreferences {
    bool tray_available = false;
    bool plain_terminal = false;
    bool show_in_dock = true;

    nlohmann::ordered_json to_value() const;
    std::string to_json() const;
};

struct DesktopUpdateHandoffStatus {
    bool recovering = false;
    std::string target_version;  // written empty whenever recovering is false

    nlohmann::ordered_json to_value() const;
    std::string to_json() const;
};

// downloaded × 100 / total, rounded down and capped at 100; none unless total is known and
// above 0. The product saturates instead of wrapping, so huge counts still give 100.
std::optional<uint8_t> progress_percent(uint64_t downloaded, std::optional<uint64_t> total);

// One message on the update install's progress channel.
struct DesktopUpdateProgress {
    uint64_t downloaded = 0;
    std::optional<uint64_t> total;

    nlohmann::ordered_json to_value() const;  // percent follows from the two fields
    std::string to_json() const;
};

}  // namespace halvoran::core
