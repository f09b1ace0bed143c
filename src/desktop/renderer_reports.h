// What the web UI reports to the shell log: script errors, its activity journal and two
// start-up milestones. Everything that arrives this way is untrusted: only known kinds and
// milestones are kept, texts are checked and scrubbed, and an error message that could carry
// a secret is replaced. An accepted report is a sign of life for the watchdog.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvoran::desktop {

inline constexpr size_t RENDERER_ERROR_MAX_BYTES = 256;
inline constexpr size_t ACTIVITY_ENTRY_MAX_BYTES = 160;
inline constexpr uint64_t MILESTONE_ELAPSED_CAP_MS = 60000;
inline constexpr std::string_view RENDERER_ERROR_REDACTED = "renderer exception details redacted";

// The one log line a report becomes, and whether it counts as a sign of life.
struct ReportLine {
    std::string level;
    std::string event;
    std::string message;
    bool accepted = false;
    bool operator==(const ReportLine&) const = default;
};

// Pure: the line for each report. The error message is scrubbed (core/log_scrub.h) before it
// is checked.
ReportLine renderer_error_line(std::string_view kind, std::string_view message);
ReportLine client_activity_line(std::string_view entry);
ReportLine renderer_milestone_line(std::string_view milestone, uint64_t elapsed_ms);

// U+0000 to U+001F and U+007F to U+009F, the latter as their UTF-8 bytes.
bool contains_control_character(std::string_view text);

// The three commands: log the line and, when accepted, note the sign of life.
void record_renderer_error(std::string_view kind, std::string_view message);
void record_client_activity(std::string_view entry);
void record_renderer_milestone(std::string_view milestone, uint64_t elapsed_ms);

}  // namespace halvoran::desktop
