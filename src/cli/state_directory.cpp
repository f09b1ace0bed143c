/*
 * Runs the command-line program for one JSON answer and takes a single directory path out of it.
 * query_state_directory finds the program, run_state_directory_query runs it under a deadline, and
 * read_state_directory checks the captured standard output step by step. Nothing is cached here,
 * so each query starts a child process. A failure at any stage comes back as an error text, and a
 * path is returned only after is_usable_state_directory has accepted it.
 */
#include "cli/state_directory.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cli/allow_list.h"
#include "cli/cli_runs.h"
#include "cli/sidecar.h"
#include "platform/child_process.h"

namespace halvoran::cli {

namespace {

// Shared by each refusal after the parse; a parse failure gets its own text with the parser's
// message.
constexpr std::string_view UNUSABLE_TEXT = "the CLI did not report a usable state directory";

// Whole seconds read as seconds, the rest as milliseconds, so nothing is rounded: 10000 gives "10
// seconds", 1500 gives "1500 ms".
std::string describe_limit(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return fmt::format("{} seconds", limit.count() / 1000);
    return fmt::format("{} ms", limit.count());
}

}  // namespace

namespace {

// Absolute on the system the shell runs on: from the root on POSIX; on Windows a drive's root
// ("C:\\", "C:/") or a share ("\\\\server\\share"), never a path relative to the current drive or
// its current directory ("\\state", "C:state").
bool is_absolute_path_text(std::string_view directory) {
#ifdef _WIN32
    auto separator = [](char c) { return c == '\\' || c == '/'; };
    // The size is tested first because the indexing below reads three characters.
    const bool drive_root = directory.size() >= 3 &&
                            ((directory[0] >= 'A' && directory[0] <= 'Z') ||
                             (directory[0] >= 'a' && directory[0] <= 'z')) &&
                            directory[1] == ':' && separator(directory[2]);
    // The third character has to begin a name, so three separators in a row are not taken for a
    // share.
    const bool share = directory.size() >= 3 && separator(directory[0]) && separator(directory[1]) &&
                       !separator(directory[2]);
    return drive_root || share;
#else
    return directory.starts_with('/');
#endif
}

}  // namespace

bool is_usable_state_directory(std::string_view directory) {
    // The argument rule covers the length, the leading "-" and the control characters.
    return is_text_argument(directory, STATE_DIRECTORY_MAX_BYTES) && is_absolute_path_text(directory);
}

std::expected<std::string, std::string> read_state_directory(std::string_view status_output) {
    nlohmann::json document;
    try {
        // The parser throws on empty output and on extra text after the document, so both end in
        // the catch below.
        document = nlohmann::json::parse(status_output);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(fmt::format("cannot read the CLI's status envelope: {}", e.what()));
    }
    if (!document.is_object()) return std::unexpected(std::string(UNUSABLE_TEXT));
    auto data = document.find("data");
    if (data == document.end() || !data->is_object())
        return std::unexpected(std::string(UNUSABLE_TEXT));
    auto state_dir = data->find("state_dir");
    if (state_dir == data->end() || !state_dir->is_string())
        return std::unexpected(std::string(UNUSABLE_TEXT));
    // The type test above must come first, as get_ref throws on a value that is not a string. The
    // reference points into `document`, so the return has to copy the text before `document` is
    // destroyed.
    const auto& directory = state_dir->get_ref<const std::string&>();
    if (!is_usable_state_directory(directory)) return std::unexpected(std::string(UNUSABLE_TEXT));
    return directory;
}

std::expected<std::string, std::string> run_state_directory_query(
    const std::filesystem::path& sidecar, std::chrono::milliseconds limit) {
    platform::ChildRunOptions options;
    // A fixed point in time rather than a duration, taken before the launch, so that starting the
    // program counts against the limit too.
    options.deadline = std::chrono::steady_clock::now() + limit;
    auto run =
        platform::run_child(managed_cli_spec(sidecar, {"status", "--local", "--json"}), options);
    if (!run) {
        std::string reason = run.error().kind == platform::ChildFailure::deadline
                                 ? fmt::format("no answer within {}", describe_limit(limit))
                                 : run.error().message;
        return std::unexpected(
            fmt::format("cannot ask the CLI where this user's state lives: {}", reason));
    }
    // The exit code and standard error do not matter: a usable answer is a usable answer.
    return read_state_directory(run->stdout_bytes);
}

std::expected<std::string, std::string> query_state_directory() {
    auto sidecar = locate_sidecar();
    if (!sidecar) return std::unexpected(sidecar.error());
    return run_state_directory_query(*sidecar, STATE_DIRECTORY_QUERY_LIMIT);
}

std::expected<std::string, std::string> query_state_directory(
    const std::filesystem::path& executable_dir, std::chrono::milliseconds limit) {
    auto sidecar = locate_sidecar(executable_dir);
    if (!sidecar) return std::unexpected(sidecar.error());
    return run_state_directory_query(*sidecar, limit);
}

}  // namespace halvoran::cli
