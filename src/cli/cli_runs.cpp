/*
 * Turns an argument vector from the web UI into one run of the command-line program, and the end
 * of that run into an answer or an error text. The blocking and the non-blocking entries share
 * web_ui_request, which checks the vector, appends the shell's own arguments and finds the
 * program; cli_outcome then logs and translates what the child run gave. The allow-list check has
 * to come first, because it judges the vector as the web UI sent it. A non-zero exit still counts
 * as an answer; errors are for refused requests and for runs that could not be started or
 * finished.
 */
#include "cli/cli_runs.h"

#include <fmt/format.h>

#include "cli/allow_list.h"
#include "cli/sidecar.h"
#include "cli/state_directory.h"
#include "core/runtime.h"
#include "core/shell_log.h"

namespace halvoran::cli {

// Only the leading arguments count: a vector that starts with "status" is quiet whatever follows,
// and so is one that starts with "exit" and "--json". "exit" without "--json" in second place is
// logged as usual.
bool is_quiet_run(const std::vector<std::string>& args) {
    if (!args.empty() && args[0] == "status") return true;
    return args.size() >= 2 && args[0] == "exit" && args[1] == "--json";
}

std::expected<std::optional<std::chrono::steady_clock::time_point>, std::string>
desktop_action_deadline(std::vector<std::string>& args, std::optional<uint64_t> timeout_ms,
                        std::chrono::system_clock::time_point wall_now,
                        std::chrono::steady_clock::time_point monotonic_now) {
    // No timeout is a success that holds an empty optional, so a caller has to test the expected
    // first and the optional second.
    if (!timeout_ms) return std::nullopt;
    if (args.empty() || args[0] != "disconnect")
        return std::unexpected("a Desktop action deadline is valid only for Disconnect");
    // Both ends are allowed: 1 and 600000 pass, 0 and 600001 are refused. Each refusal in this
    // function returns before the first append, so a refused vector is left as it was.
    if (*timeout_ms < 1 || *timeout_ms > DISCONNECT_DEADLINE_MAX_MS)
        return std::unexpected("the Desktop disconnect deadline is outside its safety bound");
    auto since_epoch =
        std::chrono::duration_cast<std::chrono::milliseconds>(wall_now.time_since_epoch());
    // A negative count would wrap to a huge number in the unsigned cast below and give a not-after
    // time that is practically never reached.
    if (since_epoch.count() < 0)
        return std::unexpected("the system clock is set before the Unix epoch");
    // With the clock at 1700000000000 ms and a timeout of 5000, the program is given
    // 1700000005000. The sum cannot overflow: the count fits in 63 bits and the timeout is bounded
    // above.
    uint64_t not_after = static_cast<uint64_t>(since_epoch.count()) + *timeout_ms;
    args.emplace_back(DESKTOP_ACTION_NOT_AFTER_FLAG);
    args.push_back(fmt::format("{}", not_after));
    // The same span is measured on two clocks. Another process can read a Unix time, while the
    // shell's own wait uses the monotonic clock, which does not jump when the system time is set.
    return monotonic_now + std::chrono::milliseconds(*timeout_ms);
}

std::expected<std::optional<std::chrono::steady_clock::time_point>, std::string>
desktop_action_deadline(std::vector<std::string>& args, std::optional<uint64_t> timeout_ms) {
    return desktop_action_deadline(args, timeout_ms, std::chrono::system_clock::now(),
                                   std::chrono::steady_clock::now());
}

bool needs_state_directory(const std::vector<std::string>& args) {
    // The whole vector has to be equal, not just its start. Once "--state" has been appended it no
    // longer matches, so attaching a second time would change nothing.
    return args == std::vector<std::string>{"desktop-service", "handoff", "--json"};
}

std::expected<void, std::string> attach_state_directory(std::vector<std::string>& args,
                                                        const StateDirectoryQuery& query) {
    if (!needs_state_directory(args)) return {};
    auto directory = query();
    // A failed query leaves the vector without a dangling "--state".
    if (!directory) return std::unexpected(directory.error());
    args.emplace_back("--state");
    args.push_back(std::move(*directory));
    return {};
}

platform::ChildSpec managed_cli_spec(const std::filesystem::path& sidecar,
                                     std::vector<std::string> args) {
    platform::ChildSpec spec;
    spec.program = sidecar;
    spec.args = std::move(args);
    spec.env_overrides.emplace_back(MANAGED_BY_VARIABLE, MANAGED_BY_DESKTOP);
    return spec;
}

CliOutcome outcome_from(const platform::ChildOutput& output) {
    return CliOutcome{
        .code = output.exit.code,
        .stdout_text = platform::decode_utf8_lossy(output.stdout_bytes),
        .stderr_text = platform::decode_utf8_lossy(output.stderr_bytes),
    };
}

namespace {

// What one run's end means for the web UI, and the log lines it earns.
std::expected<CliOutcome, std::string> cli_outcome(
    const CliActionRequest& request, std::chrono::steady_clock::time_point started,
    const std::expected<platform::ChildOutput, platform::ChildError>& run) {
    // The log lines carry the first argument only, so the rest of the vector, with paths and
    // times, stays out of them.
    const std::string label = request.args.empty() ? std::string() : request.args[0];
    const bool quiet = is_quiet_run(request.args);
    if (!run) {
        switch (run.error().kind) {
            case platform::ChildFailure::start:
                if (!quiet)
                    core::log_event(
                        "error", "cli.spawn_failed",
                        fmt::format("command={} error={}", label, run.error().message));
                break;
            case platform::ChildFailure::deadline:
                // Logged for quiet runs too: a killed run is never routine.
                core::log_event("warn", "cli.action_expired",
                                fmt::format("command={} deadline_ms={}", label,
                                            request.timeout_ms.value_or(0)));
                // The child's own message is replaced by a text that tells the user what to do
                // next. The other failures pass their message through below.
                return std::unexpected(std::string(DISCONNECT_EXPIRED_TEXT));
            case platform::ChildFailure::input:
            // These two are not logged here; the web UI gets the message all the same.
            case platform::ChildFailure::wait:
                break;
        }
        return std::unexpected(run.error().message);
    }

    // An empty optional compares unequal to 0, so a run ended by a signal is logged as well, with
    // exit_code=none.
    if (run->exit.code != 0 && !quiet) {
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        std::string code = run->exit.code ? fmt::format("{}", *run->exit.code) : "none";
        core::log_event(
            "warn", "cli.failed",
            fmt::format("command={} exit_code={} elapsed_ms={}", label, code, elapsed.count()));
    }
    return outcome_from(*run);
}

platform::ChildRunOptions run_options(const CliActionRequest& request) {
    platform::ChildRunOptions options;
    // An empty deadline is passed on as it is and means a run without a time limit.
    options.deadline = request.deadline;
    options.poll_interval = CLI_ACTION_POLL_MS;
    return options;
}

}  // namespace

std::expected<CliOutcome, std::string> run_cli_action(const CliActionRequest& request) {
    // Taken before the child is started, so elapsed_ms in the log includes the time it took to
    // start.
    const auto started = std::chrono::steady_clock::now();
    auto run =
        platform::run_child(managed_cli_spec(request.sidecar, request.args), run_options(request));
    return cli_outcome(request, started, run);
}

void start_cli_action(CliActionRequest request, CliDone done) {
    const auto started = std::chrono::steady_clock::now();
    // The spec and the options are read from the request before it is moved into the callback. The
    // callback keeps the request because the log lines need its arguments and timeout after this
    // function has returned.
    auto spec = managed_cli_spec(request.sidecar, request.args);
    auto options = run_options(request);
    platform::start_child_run(std::move(spec), options,
                              [request = std::move(request), started, done = std::move(done)](
                                  std::expected<platform::ChildOutput, platform::ChildError> run) {
                                  done(cli_outcome(request, started, run));
                              });
}

namespace {

using SidecarLocator = std::function<std::expected<std::filesystem::path, std::string>()>;

// The checks and the arguments that come before a run, in their order; the state directory's
// query among them when the vector needs it (it runs the program and waits for it).
std::expected<CliActionRequest, std::string> web_ui_request(const std::vector<std::string>& args,
                                                            std::optional<uint64_t> timeout_ms,
                                                            const SidecarLocator& locate) {
    if (auto allowed = check_cli_allow_list(args); !allowed)
        return std::unexpected(allowed.error());
    CliActionRequest request;
    request.timeout_ms = timeout_ms;
    request.args = args;
    // The query is lazy: the program is looked up and run here only for the hand-off vector. For
    // other vectors the lambda is never called.
    auto attached =
        attach_state_directory(request.args, [&]() -> std::expected<std::string, std::string> {
            auto sidecar = locate();
            if (!sidecar) return std::unexpected(sidecar.error());
            return run_state_directory_query(*sidecar, STATE_DIRECTORY_QUERY_LIMIT);
        });
    if (!attached) return std::unexpected(attached.error());
    // Comes after the allow-list check, so the flag it appends is not judged by the list. The time
    // starts to count here, before the program is looked up and started.
    auto deadline = desktop_action_deadline(request.args, timeout_ms);
    if (!deadline) return std::unexpected(deadline.error());
    request.deadline = *deadline;
    // Looked up separately from the query above, which happens only for the hand-off; this is the
    // path the run itself uses.
    auto sidecar = locate();
    if (!sidecar) return std::unexpected(sidecar.error());
    request.sidecar = std::move(*sidecar);
    return request;
}

std::expected<CliOutcome, std::string> run_for_web_ui(const std::vector<std::string>& args,
                                                      std::optional<uint64_t> timeout_ms,
                                                      const SidecarLocator& locate) {
    auto request = web_ui_request(args, timeout_ms, locate);
    if (!request) return std::unexpected(request.error());
    return run_cli_action(*request);
}

void start_for_web_ui(std::vector<std::string> args, std::optional<uint64_t> timeout_ms,
                      SidecarLocator locate, CliDone done) {
    if (needs_state_directory(args)) {
        // The state query blocks: the whole run goes to the blocking pool.
        core::spawn_blocking(
            [args = std::move(args), timeout_ms, locate = std::move(locate),
             done = std::move(done)] { done(run_for_web_ui(args, timeout_ms, locate)); },
            "command-line run");
        return;
    }
    // Runs on the calling thread. A refusal calls `done` from inside this call, so the caller must
    // be ready for its callback before this function returns.
    auto request = web_ui_request(args, timeout_ms, locate);
    if (!request) return done(std::unexpected(request.error()));
    start_cli_action(std::move(*request), std::move(done));
}

}  // namespace

std::expected<CliOutcome, std::string> run_cli_for_web_ui(const std::vector<std::string>& args,
                                                          std::optional<uint64_t> timeout_ms) {
    return run_for_web_ui(args, timeout_ms, [] { return locate_sidecar(); });
}

std::expected<CliOutcome, std::string> run_cli_for_web_ui(
    const std::vector<std::string>& args, std::optional<uint64_t> timeout_ms,
    const std::filesystem::path& executable_dir) {
    // Capturing by reference is fine here because the run is over before this function returns.
    return run_for_web_ui(args, timeout_ms, [&] { return locate_sidecar(executable_dir); });
}

void start_cli_for_web_ui(std::vector<std::string> args, std::optional<uint64_t> timeout_ms,
                          CliDone done) {
    start_for_web_ui(
        std::move(args), timeout_ms, [] { return locate_sidecar(); }, std::move(done));
}

void start_cli_for_web_ui(std::vector<std::string> args, std::optional<uint64_t> timeout_ms,
                          const std::filesystem::path& executable_dir, CliDone done) {
    start_for_web_ui(
        std::move(args), timeout_ms, [executable_dir] { return locate_sidecar(executable_dir); },
        std::move(done));
}

}  // namespace halvoran::cli
