/*
 * Checks the user's feedback text and the optional report id, then passes the text to the
 * command-line program in one blocking run. Both submit_feedback overloads locate that program and
 * hand the result, found or not, to submit_with, which looks at it only after the input has
 * passed. run_feedback_cli builds the arguments and the child's input, and words a failed run by
 * the kind of failure. It repeats none of the checks, so a direct caller has to make them first.
 */
#include "cli/feedback.h"

#include <fmt/format.h>

#include <cstdint>

#include "cli/allow_list.h"
#include "cli/sidecar.h"
#include "core/unicode_space.h"
#include "platform/child_process.h"

namespace halvoran::cli {

namespace {

// True when the text holds nothing but white space. Bytes that are not valid UTF-8 are not white
// space, so they make the text non-blank (the program judges them).
bool is_blank(std::string_view text) {
    // Decodes one character per pass and stops at the first that is not white space. Empty text
    // never enters the loop and so counts as blank. The bytes E3 80 80 take the three-byte branch
    // and give 0x3000.
    size_t i = 0;
    auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
    while (i < text.size()) {
        unsigned char lead = byte(i);
        uint32_t cp;
        size_t length;
        if (lead < 0x80) {
            cp = lead, length = 1;
        } else if ((lead & 0xE0) == 0xC0 && i + 1 < text.size()) {
            cp = ((lead & 0x1Fu) << 6) | (byte(i + 1) & 0x3Fu), length = 2;
        } else if ((lead & 0xF0) == 0xE0 && i + 2 < text.size()) {
            cp = ((lead & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
            length = 3;
        } else {
            return false;  // four-byte characters and broken bytes are never white space
        }
        // The branches above only made sure that enough bytes are left; each following byte must
        // also have the form 10xxxxxx before the decoded value means anything.
        for (size_t k = 1; k < length; ++k)
            if ((byte(i + k) & 0xC0) != 0x80) return false;
        if (!core::is_white_space(cp)) return false;
        i += length;
    }
    return true;
}

std::expected<CliOutcome, std::string> submit_with(
    std::string_view content, std::string_view report_id,
    const std::expected<std::filesystem::path, std::string>& sidecar) {
    // Bad input is reported ahead of a missing program: blank text with no sidecar found gives the
    // feedback message, not the sidecar's.
    if (auto ok = check_feedback_content(content); !ok) return std::unexpected(ok.error());
    if (auto ok = check_diagnostic_report_id(report_id); !ok) return std::unexpected(ok.error());
    if (!sidecar) return std::unexpected(sidecar.error());
    return run_feedback_cli(*sidecar, report_id, content);
}

}  // namespace

std::expected<void, std::string> check_feedback_content(std::string_view content) {
    // The limit counts bytes, not characters: 1365 three-byte characters (4095 bytes) fit, 1366
    // (4098 bytes) do not. Testing the size first keeps the scan in is_blank to 4096 bytes at
    // most.
    if (content.size() > FEEDBACK_MAX_BYTES || is_blank(content))
        return std::unexpected("feedback must be between 1 and 4096 bytes");
    return {};
}

std::expected<void, std::string> check_diagnostic_report_id(std::string_view report_id) {
    if (report_id.empty() || is_name_token(report_id, DIAGNOSTIC_REPORT_ID_MAX_BYTES)) return {};
    return std::unexpected("invalid diagnostic report id");
}

std::vector<std::string> feedback_arguments(std::string_view report_id) {
    std::vector<std::string> args{"feedback", "--stdin", "--json"};
    // The flag and its value are two elements, added together or not at all, so the flag never
    // stands without an id.
    if (!report_id.empty()) {
        args.emplace_back("--diagnostic-report");
        args.emplace_back(report_id);
    }
    return args;
}

std::expected<CliOutcome, std::string> run_feedback_cli(const std::filesystem::path& sidecar,
                                                        std::string_view report_id,
                                                        std::string_view content) {
    auto spec = managed_cli_spec(sidecar, feedback_arguments(report_id));
    spec.input = std::string(content);
    auto run = platform::run_child(spec);
    if (!run) {
        switch (run.error().kind) {
            case platform::ChildFailure::start:
                return std::unexpected(
                    fmt::format("cannot start Halvoran feedback: {}", run.error().message));
            case platform::ChildFailure::input:
                return std::unexpected(
                    fmt::format("cannot send Halvoran feedback input: {}", run.error().message));
            case platform::ChildFailure::wait:
            case platform::ChildFailure::deadline:
                return std::unexpected(
                    fmt::format("cannot finish Halvoran feedback: {}", run.error().message));
        }
    }
    return outcome_from(*run);
}

std::expected<CliOutcome, std::string> submit_feedback(std::string_view content,
                                                       std::string_view report_id) {
    return submit_with(content, report_id, locate_sidecar());
}

std::expected<CliOutcome, std::string> submit_feedback(
    std::string_view content, std::string_view report_id,
    const std::filesystem::path& executable_dir) {
    return submit_with(content, report_id, locate_sidecar(executable_dir));
}

}  // namespace halvoran::cli
