/*
 * Matches a page's call to a fixed command table, reads its arguments against the matching row and
 * routes it to whatever body is attached at that moment. dispatch copies that body out of the
 * locked list, then runs it in place, queues it on a pool, or lets it start work that answers
 * later. Bodies must be attached first, or their calls are rejected. The list is the state shared
 * between threads, guarded by a reader-writer lock; the table is built once and does not change.
 * Results and exceptions alike end in the call's responder.
 */
#include "shell/dispatcher.h"

#include <atomic>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "core/clip_echo.h"
#include "core/runtime.h"

namespace halvoran::shell {
namespace {

using platform::Responder;

constexpr auto SYNC = CommandMode::sync;
constexpr auto ASYNC = CommandMode::async;
constexpr auto TEXT = core::ArgKind::text;
constexpr auto BOOL = core::ArgKind::boolean;
constexpr auto U64 = core::ArgKind::uint64;
constexpr auto TEXTS = core::ArgKind::text_list;
constexpr auto CHANNEL = core::ArgKind::channel;
constexpr bool OPTIONAL_ARG = true;

const std::vector<CommandSpec>& table() {
    // Allocated once and not freed, so the spec pointers from find_command and the names kept in
    // attached bodies stay valid while late tasks still run at exit.
    static const auto* commands = new std::vector<CommandSpec>{
        {"run_cli", ASYNC, {{"args", TEXTS}, {"timeoutMs", U64, OPTIONAL_ARG}}},
        {"run_elevated", ASYNC, {{"args", TEXTS}}},
        {"submit_feedback", ASYNC, {{"content", TEXT}, {"diagnosticReportId", TEXT}}},
        {"set_tray_state", SYNC, {{"state", TEXT}}},
        {"set_login_frame", SYNC, {{"active", BOOL}}},
        {"open_worker_guide", SYNC, {}},
        {"close_main_window", SYNC, {{"acknowledgeNotice", BOOL}}},
        {"renderer_heartbeat", SYNC, {}},
        {"get_tunnel_at_boot", ASYNC, {}},  // Linux asks the command-line program
        {"set_tunnel_at_boot", ASYNC, {{"enabled", BOOL}, {"force", BOOL, OPTIONAL_ARG}}},
        {"remove_desktop_app", SYNC, {}},
        {"get_launch_at_login", SYNC, {}},
        {"set_launch_at_login", SYNC, {{"enabled", BOOL}}},
        {"record_renderer_error", SYNC, {{"kind", TEXT}, {"message", TEXT}}},
        {"record_client_activity", SYNC, {{"entry", TEXT}}},
        {"record_renderer_milestone", SYNC, {{"milestone", TEXT}, {"elapsedMs", U64}}},
        {"get_shell_preferences", SYNC, {}},
        {"set_plain_terminal", ASYNC, {{"plain", BOOL}}},
        {"set_show_in_dock", ASYNC, {{"show", BOOL}}},
        {"get_shell_diagnostics", ASYNC, {}},
        {"get_language_preference", ASYNC, {{"systemLocale", TEXT}}},
        {"set_language_preference", ASYNC, {{"preference", TEXT}, {"systemLocale", TEXT}}},
        {"get_window_close_request", SYNC, {}},
        {"take_tray_connect_request", SYNC, {}},
        {"take_tray_disconnect_request", SYNC, {}},
        {"open_captive_portal_window", ASYNC, {{"url", TEXT}, {"focus", BOOL}}},
        {"close_captive_portal_window", SYNC, {}},
        {"open_worker_terminal", ASYNC, {}},
        {"exit_desktop", SYNC, {}},
        {"desktop_update_check", ASYNC, {}},
        {"desktop_update_install",
         ASYNC,
         {{"version", TEXT}, {"restoreTunnel", BOOL}, {"onProgress", CHANNEL}}},
        {"desktop_update_handoff", SYNC, {}},
        {"desktop_update_handoff_complete", SYNC, {{"outcome", TEXT}}},
    };
    return *commands;
}

void answer(Responder& responder, const CommandResult& result) {
    if (result) {
        // The responder may be answered from any thread; it delivers on the main thread.
        responder.resolve(*result);
    } else {
        responder.reject(result.error());
    }
}

// Runs a body and answers; an exception is a fault of the body, so it goes to the panic path
// and the page still gets its one answer instead of a promise that never settles.
void run_body(const CommandBody& body, const CommandInput& input, Responder& responder) {
    try {
        answer(responder, body(input));
    } catch (const std::exception& e) {
        // The exception's own text goes to the panic report; the page gets the generic text that
        // names the command.
        core::report_panic(input.name.c_str(), e.what());
        responder.reject(body_failed_text(input.name));
    } catch (...) {
        core::report_panic(input.name.c_str(), "unknown exception");
        responder.reject(body_failed_text(input.name));
    }
}

// The one answer of a started body: the first result goes to the page; when the last copy of
// the answer goes without one (the work failed before it could answer), the call is rejected.
class PendingAnswer {
  public:
    PendingAnswer(std::string name, std::shared_ptr<Responder> responder)
        : name_(std::move(name)), responder_(std::move(responder)) {}
    // A copy would carry its own flag and its own destructor, so one call could be answered twice.
    PendingAnswer(const PendingAnswer&) = delete;
    PendingAnswer& operator=(const PendingAnswer&) = delete;
    ~PendingAnswer() {
        // exchange returns the old value, so of the destructor and any number of settle calls,
        // from whatever threads, exactly one sees false and answers.
        if (!answered_.exchange(true)) responder_->reject(body_failed_text(name_));
    }
    void settle(const CommandResult& result) {
        if (!answered_.exchange(true)) answer(*responder_, result);
    }

  private:
    std::string name_;
    std::shared_ptr<Responder> responder_;
    std::atomic<bool> answered_{false};
};

// Runs a body that answers later. The input is only borrowed for the duration of this call, so the
// body has to copy whatever its work still needs after returning.
void start_body(const StartingBody& body, const CommandInput& input,
                std::shared_ptr<Responder> responder) {
    // Shared because std::function copies its target: copies of the answer then point at the same
    // flag and responder. This local reference also delays a rejection until the body has
    // returned, even if it dropped its answer at once.
    auto pending = std::make_shared<PendingAnswer>(input.name, std::move(responder));
    try {
        body(input, [pending](CommandResult result) { pending->settle(result); });
    } catch (const std::exception& e) {
        // Reported but not rejected here: if the body passed its answer on before throwing, the
        // work can still settle the call.
        core::report_panic(input.name.c_str(), e.what());
    } catch (...) {
        core::report_panic(input.name.c_str(), "unknown exception");
    }
    // A body that threw answers through the rejection when its last copy of the answer goes.
}

}  // namespace

std::span<const CommandSpec> command_table() {
    return table();
}

const CommandSpec* find_command(std::string_view name) {
    // run_cli has 7 characters and desktop_update_handoff_complete 31, so a shorter or longer name
    // added to the table needs these limits moved or it is never found.
    if (name.size() < MIN_COMMAND_NAME_LEN || name.size() > MAX_COMMAND_NAME_LEN) return nullptr;
    for (const auto& spec : table()) {
        if (spec.name == name) return &spec;
    }
    return nullptr;
}

// An empty body is accepted and in effect detaches the command, since dispatch then rejects its
// calls with no_body_text. For a synchronous command the default on_task_pool is accepted but has
// no effect: dispatch runs it in place.
bool Dispatcher::set_body(std::string_view name, CommandBody body, BodyRuns runs) {
    const CommandSpec* spec = find_command(name);
    if (spec == nullptr) return false;
    if (spec->mode == CommandMode::sync && runs == BodyRuns::on_blocking_pool) return false;
    // The stored name is the table's, not the argument, whose text may be gone after this call.
    return attach(*spec, Attached{spec->name, std::move(body), runs, {}});
}

bool Dispatcher::set_starting_body(std::string_view name, StartingBody body) {
    const CommandSpec* spec = find_command(name);
    if (spec == nullptr || spec->mode == CommandMode::sync) return false;
    return attach(*spec, Attached{spec->name, {}, BodyRuns::on_task_pool, std::move(body)});
}

// Replaces the whole entry, so a starting body displaces an ordinary one and the reverse, and a
// name occurs at most once in the list.
bool Dispatcher::attach(const CommandSpec& spec, Attached attached) {
    std::unique_lock lock(mutex_);
    for (auto& existing : bodies_) {
        if (existing.name == spec.name) {
            existing = std::move(attached);
            return true;
        }
    }
    bodies_.push_back(std::move(attached));
    return true;
}

// Returns a copy so that the lock is released before the body runs. The body may then attach
// others without deadlock, and replacing it meanwhile leaves the running call its own copy.
std::optional<Dispatcher::Attached> Dispatcher::body_for(std::string_view name) const {
    std::shared_lock lock(mutex_);
    for (const auto& attached : bodies_) {
        if (attached.name == name) return attached;
    }
    return std::nullopt;
}

bool Dispatcher::dispatch(platform::CommandCall& call) const {
    const CommandSpec* spec = find_command(call.name);
    if (spec == nullptr) return false;
    std::shared_ptr<Responder> responder = call.responder;
    if (!responder) return true;  // nobody to answer: nothing may run on its behalf

    // Checked before the body is looked up: a call with bad arguments gets the argument error even
    // when its command has no body.
    auto args = core::read_args(call.args, spec->name, spec->args);
    if (!args) {
        responder->reject(args.error());
        return true;
    }
    auto attached = body_for(spec->name);
    if (attached && attached->starting) {
        start_body(attached->starting,
                   CommandInput{std::string(spec->name), std::move(*args), call.window_label},
                   std::move(responder));
        return true;
    }
    if (!attached || !attached->body) {
        responder->reject(no_body_text(spec->name));
        return true;
    }
    CommandInput input{std::string(spec->name), std::move(*args), call.window_label};
    // Runs on the calling thread, so the answer is given before dispatch returns and a slow body
    // holds that thread up.
    if (spec->mode == CommandMode::sync) {
        run_body(attached->body, input, *responder);
        return true;
    }
    // dispatch can return before the job runs, so the job owns the body and the input and shares
    // the responder; nothing in it may refer to call.
    auto job = [body = std::move(attached->body), input = std::move(input), responder] {
        run_body(body, input, *responder);
    };
    if (attached->runs == BodyRuns::on_blocking_pool) {
        core::spawn_blocking(std::move(job), "native command");
    } else {
        core::spawn_task(std::move(job), "native command");
    }
    return true;
}

Dispatcher& command_dispatcher() {
    // Never destroyed: a task that answers during exit must still find its dispatcher.
    static auto* dispatcher = new Dispatcher();
    return *dispatcher;
}

bool set_command_body(std::string_view name, CommandBody body, BodyRuns runs) {
    return command_dispatcher().set_body(name, std::move(body), runs);
}

bool dispatch_command(platform::CommandCall& call) {
    return command_dispatcher().dispatch(call);
}

std::string no_body_text(std::string_view command) {
    return fmt::format("command {} is not available in this build yet", core::clip_echo(command));
}

std::string body_failed_text(std::string_view command) {
    return fmt::format("command {} failed unexpectedly", core::clip_echo(command));
}

std::string_view dock_unavailable_text(bool ui_locale_zh) {
    return ui_locale_zh ? "Dock 偏好仅存在于 macOS。" : "The Dock preference only exists on macOS.";
}

// All three commands are asynchronous and their bodies use the default pool, so ui_locale_zh must
// be callable from a task pool thread. An empty one gives the English text.
void attach_platform_rejections(Dispatcher& dispatcher, std::function<bool()> ui_locale_zh) {
    const auto tunnel_boot = [](const CommandInput&) -> CommandResult {
        return std::unexpected(std::string(TUNNEL_BOOT_UNAVAILABLE));
    };
    dispatcher.set_body("get_tunnel_at_boot", tunnel_boot);
    dispatcher.set_body("set_tunnel_at_boot", tunnel_boot);
    dispatcher.set_body("set_show_in_dock",
                        [zh = std::move(ui_locale_zh)](const CommandInput&) -> CommandResult {
                            return std::unexpected(std::string(dock_unavailable_text(zh && zh())));
                        });
}

// Missing inputs turn into text instead of failing the report: a runtime error x becomes
// "unavailable (x)" and an unopened log an empty path. The times are unsigned, so they are
// compared before the subtraction: now 100 and heartbeat 90 give 10, while heartbeat 130 gives 0
// instead of wrapping to a huge number.
core::ShellDiagnostics collect_shell_diagnostics(const DiagnosticsInputs& inputs) {
    core::ShellDiagnostics d;
    d.webview_runtime = inputs.webview_runtime
                            ? *inputs.webview_runtime
                            : fmt::format("unavailable ({})", inputs.webview_runtime.error());
    d.log_path = inputs.log_path ? inputs.log_path->string() : std::string();
    d.watchdog_reloads = inputs.watchdog_reloads;
    d.watchdog_restarts = inputs.watchdog_restarts;
    d.watchdog_exhausted = inputs.recovery_stage == RECOVERY_STAGE_EXHAUSTED;
    // A heartbeat in the future, or a clock before 1970 (now 0), reads as no age at all.
    d.heartbeat_age_seconds = inputs.now_unix > inputs.last_heartbeat_unix
                                  ? inputs.now_unix - inputs.last_heartbeat_unix
                                  : 0;
    return d;
}

}  // namespace halvoran::shell
