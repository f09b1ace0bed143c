/*
 * Turns reports from the page into shell log lines in two steps. The line builders judge a report
 * and return a ReportLine without side effects; the record functions hand that line to the log
 * and, when it was accepted, refresh the heartbeat the watchdog reads. A rejected report is logged
 * too, as a warning with a fixed text, so the refused input itself stays out of the log.
 */
#include "desktop/renderer_reports.h"

#include <array>

#include <fmt/format.h>

#include "core/log_scrub.h"
#include "core/shell_log.h"
#include "desktop/home_drawn.h"
#include "desktop/renderer_state.h"

namespace halvoran::desktop {
namespace {

// The search runs on lowered text, so a marker with a capital letter would never match. The equals
// sign is part of the match: "Token=abc" is caught, the plain sentence "token expired" is not.
constexpr std::array<std::string_view, 6> SECRET_MARKERS = {
    "token=", "password=", "passwd=", "secret=", "api_key=", "private_key="};

// Changes A to Z alone, whatever the locale, and leaves the bytes of multi-byte UTF-8 characters
// as they are.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool keeps_error_text(std::string_view text) {
    if (text.empty() || text.size() > RENDERER_ERROR_MAX_BYTES || contains_control_character(text))
        return false;
    const auto lower = ascii_lower(text);
    for (auto marker : SECRET_MARKERS) {
        if (lower.find(marker) != std::string::npos) return false;
    }
    return true;
}

ReportLine rejected(std::string_view event, std::string_view message) {
    return ReportLine{"warn", std::string(event), std::string(message), false};
}

void record(const ReportLine& line) {
    if (line.accepted) note_renderer_sign_of_life();
    core::log_event(line.level, line.event, line.message);
}

}  // namespace

bool contains_control_character(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte <= 0x1F || byte == 0x7F) return true;
        // U+0080 to U+009F are C2 80 to C2 9F.
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

ReportLine renderer_error_line(std::string_view kind, std::string_view message) {
    std::string_view event;
    if (kind == "error") {
        event = "renderer.error";
    } else if (kind == "unhandled_rejection") {
        event = "renderer.unhandled_rejection";
    } else {
        return rejected("renderer.error_rejected", "unknown renderer error kind");
    }
    auto text = core::scrub_log_text(message);
    // The size limit applies to the scrubbed text, the one that would be logged. A redacted report
    // still counts as accepted, since a page that can report an error is alive.
    if (!keeps_error_text(text)) text = std::string(RENDERER_ERROR_REDACTED);
    return ReportLine{"error", std::string(event), std::move(text), true};
}

ReportLine client_activity_line(std::string_view entry) {
    // An entry is refused whole, not scrubbed or shortened: 160 bytes pass, 161 do not.
    if (entry.empty() || entry.size() > ACTIVITY_ENTRY_MAX_BYTES ||
        contains_control_character(entry) || entry.find('@') != std::string_view::npos) {
        return rejected("renderer.activity_rejected", "invalid renderer event");
    }
    return ReportLine{"info", "renderer.activity", std::string(entry), true};
}

ReportLine renderer_milestone_line(std::string_view milestone, uint64_t elapsed_ms) {
    std::string_view event;
    if (milestone == "first_status_rendered") {
        event = "renderer.first_status_rendered";
    } else if (milestone == "bootstrap_painted") {
        event = "renderer.bootstrap_painted";
    } else {
        return rejected("renderer.milestone_rejected", "unknown renderer milestone");
    }
    // A reported 75000 ms is logged as elapsed_ms=60000.
    return ReportLine{"info", std::string(event),
                      fmt::format("elapsed_ms={}", std::min(elapsed_ms, MILESTONE_ELAPSED_CAP_MS)),
                      true};
}

void record_renderer_error(std::string_view kind, std::string_view message) {
    record(renderer_error_line(kind, message));
}

void record_client_activity(std::string_view entry) {
    record(client_activity_line(entry));
}

void record_renderer_milestone(std::string_view milestone, uint64_t elapsed_ms) {
    const auto line = renderer_milestone_line(milestone, elapsed_ms);
    record(line);
    if (line.accepted && milestone == "first_status_rendered") note_home_drawn();
}

}  // namespace halvoran::desktop
