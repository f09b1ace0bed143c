// The native-command dispatcher: the table of the web UI's 33 commands with their modes and
// argument specs, the bodies that other modules attach to it, and the one entry the bridge calls.
// Arguments are checked before any body runs; asynchronous bodies run on the task pool or the
// blocking pool, or start their work on the dispatching thread and answer when it ends.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command_args.h"
#include "platform/bridge.h"
#include "services/result_records.h"

namespace halvoran::shell {

enum class CommandMode : uint8_t { sync, async };

struct CommandSpec {
    std::string_view name;
    CommandMode mode = CommandMode::sync;
    std::vector<core::ArgSpec> args;
};

// The whole table, in a fixed order.
std::span<const CommandSpec> command_table();

// Only names of 7 to 31 characters can match, and only whole and case-sensitive.
inline constexpr size_t MIN_COMMAND_NAME_LEN = 7;
inline constexpr size_t MAX_COMMAND_NAME_LEN = 31;
const CommandSpec* find_command(std::string_view name);

// What a body gets: the checked arguments and the label of the window that called.
struct CommandInput {
    std::string name;
    core::CommandArgs args;
    std::string window_label;
};

// A body answers a JSON value (null for commands without an answer) or a rejection text. Keys
// of a record keep their order in an ordered_json.
using CommandResult = std::expected<nlohmann::ordered_json, std::string>;
using CommandBody = std::function<CommandResult(const CommandInput& input)>;

// Where an asynchronous body runs: on the task pool, or, for a body that waits on a child
// process, a download or other blocking work, on the blocking pool, which answers from there.
enum class BodyRuns : uint8_t { on_task_pool, on_blocking_pool };

// An asynchronous body that only starts its work: it runs on the dispatching thread (the main
// thread, for the page's calls), must not block, and hands `answer` to the work, which calls
// it once from whichever thread it ends on. Work that drops `answer` without calling it has
// the call rejected with body_failed_text.
using CommandAnswer = std::function<void(CommandResult result)>;
using StartingBody = std::function<void(const CommandInput& input, CommandAnswer answer)>;

// Holds the bodies and routes calls to them. Bodies may be attached or replaced at any time;
// a call uses the body attached when it arrives.
class Dispatcher {
  public:
    // False when `name` is not in the table, or when a synchronous command is given a blocking
    // body: the main thread must never wait on blocking work.
    bool set_body(std::string_view name, CommandBody body,
                  BodyRuns runs = BodyRuns::on_task_pool);
    // False when `name` is not in the table or names a synchronous command.
    bool set_starting_body(std::string_view name, StartingBody body);

    // False when the name is not one of the table's: the bridge then rejects the call itself.
    // Otherwise the call is answered exactly once, now (sync) or from a task (async).
    bool dispatch(platform::CommandCall& call) const;

  private:
    struct Attached {
        std::string_view name;
        CommandBody body;  // empty when the command has a starting body
        BodyRuns runs = BodyRuns::on_task_pool;
        StartingBody starting;
    };
    bool attach(const CommandSpec& spec, Attached attached);
    std::optional<Attached> body_for(std::string_view name) const;

    mutable std::shared_mutex mutex_;
    std::vector<Attached> bodies_;
};

// The process-wide dispatcher that the bridge is given.
Dispatcher& command_dispatcher();
bool set_command_body(std::string_view name, CommandBody body,
                      BodyRuns runs = BodyRuns::on_task_pool);
bool dispatch_command(platform::CommandCall& call);

// Texts of the rejections made by the dispatcher itself.
std::string no_body_text(std::string_view command);
std::string body_failed_text(std::string_view command);

// Commands that only make sense on other platforms.
inline constexpr std::string_view TUNNEL_BOOT_UNAVAILABLE =
    "the native tunnel boot service is not available on this platform";
std::string_view dock_unavailable_text(bool ui_locale_zh);

// Attaches get_tunnel_at_boot, set_tunnel_at_boot and set_show_in_dock. The Dock rejection is
// worded by the interface language at the time of the call.
void attach_platform_rejections(Dispatcher& dispatcher, std::function<bool()> ui_locale_zh);

// What get_shell_diagnostics reports, gathered by the caller at the moment of the call.
struct DiagnosticsInputs {
    std::expected<std::string, std::string> webview_runtime;
    std::optional<std::filesystem::path> log_path;  // none when the log is not open
    uint64_t watchdog_reloads = 0;
    uint64_t watchdog_restarts = 0;
    uint8_t recovery_stage = 0;  // 3: the watchdog has given up
    uint64_t last_heartbeat_unix = 0;
    uint64_t now_unix = 0;  // 0 when the clock is before 1970
};
inline constexpr uint8_t RECOVERY_STAGE_EXHAUSTED = 3;

core::ShellDiagnostics collect_shell_diagnostics(const DiagnosticsInputs& inputs);

}  // namespace halvoran::shell
