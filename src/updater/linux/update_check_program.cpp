#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "core/shell_log.h"
#include "platform/child_process.h"
#include "platform/process_info.h"
#include "updater/update_check.h"

namespace halvoran::updater {

namespace {

UpdateCheckOutcome program_failed(std::string_view why) {
    core::report_shell_error(
        fmt::format("desktop updater: the update check program failed: {}", why));
    return {std::unexpected(std::string(ALL_FEEDS_FAILED)), 0};
}

}  // namespace

UpdateCheckOutcome run_configured_check() {
    const auto executable = platform::executable_path();
    if (executable.empty()) return program_failed("the shell's own path is unknown");
    platform::ChildSpec spec;
    spec.program = executable.parent_path() / UPDATE_CHECK_PROGRAM;
    // Each feed may take its whole time; the rest is the program's own start and end.
    platform::ChildRunOptions options;
    options.deadline = std::chrono::steady_clock::now() +
                       std::chrono::seconds(UPDATE_CHECK_TIMEOUT_SECS) * configured_feed_count() +
                       std::chrono::seconds(15);
    options.poll_interval = std::chrono::milliseconds(100);
    const auto run = platform::run_child(spec, options);
    if (!run) return program_failed(run.error().message);
    if (run->exit.code != 0) {
        // What it said about it (a crash report, say) goes where the shell's own reports go.
        std::fwrite(run->stderr_bytes.data(), 1, run->stderr_bytes.size(), stderr);
        return program_failed(
            run->exit.code ? fmt::format("it exited with {}", *run->exit.code)
                           : fmt::format("it ended on signal {}", run->exit.signal.value_or(0)));
    }
    auto outcome = parse_outcome_text(run->stdout_bytes);
    if (!outcome) return program_failed("its answer is not a check's answer");
    return std::move(*outcome);
}

}  // namespace halvoran::updater
