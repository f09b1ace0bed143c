// Product feedback: the user's text goes to the command-line program on standard input, never
// on its command line, optionally linked to a diagnostic report; nothing of it is logged.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_runs.h"

namespace halvoran::cli {

inline constexpr size_t FEEDBACK_MAX_BYTES = 4096;
inline constexpr size_t DIAGNOSTIC_REPORT_ID_MAX_BYTES = 128;

// At most 4096 bytes and not blank (only white space counts as blank; the text itself is sent
// untrimmed).
std::expected<void, std::string> check_feedback_content(std::string_view content);
// Empty (no report), or a name token of at most 128 bytes.
std::expected<void, std::string> check_diagnostic_report_id(std::string_view report_id);
std::vector<std::string> feedback_arguments(std::string_view report_id);

// Blocking: one run with the content written whole to standard input.
std::expected<CliOutcome, std::string> run_feedback_cli(const std::filesystem::path& sidecar,
                                                        std::string_view report_id,
                                                        std::string_view content);

// Blocking: the checks, the program beside the executable, the run.
std::expected<CliOutcome, std::string> submit_feedback(std::string_view content,
                                                       std::string_view report_id);
std::expected<CliOutcome, std::string> submit_feedback(std::string_view content,
                                                       std::string_view report_id,
                                                       const std::filesystem::path& executable_dir);

}  // namespace halvoran::cli
