/*
 * Reads the boot service state by running the command-line program and turning its JSON answer
 * into a record, and changes that state through a runner supplied by the caller. A change is
 * followed by a fresh query only when the elevated run succeeds, so the returned state is what was
 * read back and not what was asked for. Failures come back as text. The calls block until the
 * child or the runner finishes.
 */
#include "cli/boot_service.h"

#include <fmt/format.h>

#include "cli/cli_runs.h"
#include "cli/sidecar.h"
#include "core/strict_json.h"
#include "platform/child_process.h"

namespace halvoran::cli {
namespace {

constexpr size_t MAX_DEPTH = 16;

// The type is tested before the read because get throws on a mismatch; a number 1 or the string
// "true" therefore counts as false.
bool flag(const nlohmann::json& data, const char* key) {
    auto it = data.find(key);
    return it != data.end() && it->is_boolean() && it->get<bool>();
}

std::string text(const nlohmann::json& data, const char* key) {
    auto it = data.find(key);
    return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Unlike text above, this keeps a missing member apart from an empty one: "" gives a present,
// empty string.
std::optional<std::string> optional_text(const nlohmann::json& data, const char* key) {
    auto it = data.find(key);
    if (it == data.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::expected<core::AutostartState, std::string> read_autostart_state(std::string_view output) {
    auto parsed = core::parse_without_repeated_keys(output, MAX_DEPTH);
    if (!parsed) return std::unexpected(fmt::format("the boot service status is unreadable: {}", parsed.error()));
    if (!parsed->is_object()) return std::unexpected(std::string("the boot service status is unreadable"));
    auto data = parsed->find("data");
    if (data == parsed->end() || !data->is_object())
        return std::unexpected(std::string("the boot service status carries no record"));
    core::AutostartState state;
    state.supported = flag(*data, "supported");
    state.installed = flag(*data, "installed");
    state.active = flag(*data, "active");
    state.supervisor = text(*data, "supervisor");
    state.requires_approval = flag(*data, "requires_approval");
    state.state = text(*data, "state");
    state.registration = text(*data, "registration");
    state.owned = flag(*data, "owned");
    state.program = optional_text(*data, "program");
    state.owned_by = optional_text(*data, "owned_by");
    state.legacy = flag(*data, "legacy");
    return state;
}

std::expected<core::AutostartState, std::string> query_boot_service(
    const std::filesystem::path& executable_dir, std::chrono::milliseconds limit) {
    // An empty directory selects the default lookup, which is how the overload without arguments
    // uses this function.
    auto sidecar = executable_dir.empty() ? locate_sidecar() : locate_sidecar(executable_dir);
    if (!sidecar) return std::unexpected(sidecar.error());
    platform::ChildRunOptions options;
    // Set after the program has been located, so the limit covers the child's run alone; the
    // steady clock ignores changes to the system time.
    options.deadline = std::chrono::steady_clock::now() + limit;
    auto run = platform::run_child(managed_cli_spec(*sidecar, {"autostart", "status", "--json"}), options);
    if (!run) {
        std::string reason = run.error().kind == platform::ChildFailure::deadline
                                 ? std::string("no answer in time")
                                 : run.error().message;
        return std::unexpected(fmt::format("cannot read the boot service: {}", reason));
    }
    if (run->exit.code != 0) {
        // The program's own error object says why; its message is what the row shows.
        auto error = core::parse_without_repeated_keys(platform::decode_utf8_lossy(run->stdout_bytes), MAX_DEPTH);
        // The contains test must precede the brackets, which would insert a null "data" member if
        // it were absent.
        if (error && error->is_object() && error->contains("data") && (*error)["data"].is_object()) {
            auto message = text((*error)["data"], "message");
            if (!message.empty()) return std::unexpected(message);
        }
        // Reached when the output holds no usable message; the error stream is tried next, then a
        // fixed text, so the reason is never empty.
        auto stderr_text = platform::decode_utf8_lossy(run->stderr_bytes);
        return std::unexpected(stderr_text.empty() ? std::string("cannot read the boot service") : stderr_text);
    }
    return read_autostart_state(platform::decode_utf8_lossy(run->stdout_bytes));
}

std::expected<core::AutostartState, std::string> query_boot_service() {
    return query_boot_service({}, BOOT_SERVICE_QUERY_LIMIT);
}

// With both flags set the vector is "autostart on --force"; with neither it is "autostart off".
std::vector<std::string> boot_service_change_args(bool enabled, bool force) {
    std::vector<std::string> args{"autostart", enabled ? "on" : "off"};
    if (force) args.emplace_back("--force");
    return args;
}

std::expected<core::AutostartState, std::string> change_boot_service(
    bool enabled, bool force, const ElevatedRunner& elevate, const BootServiceQuery& query) {
    const auto result = elevate(boot_service_change_args(enabled, force));
    switch (result.status) {
        case core::ElevatedStatus::ok:
            // An error from here concerns the reading back, since the elevated run has already
            // reported success.
            return query();
        case core::ElevatedStatus::denied:
            return std::unexpected(std::string(BOOT_SERVICE_DECLINED_TEXT));
        case core::ElevatedStatus::error:
            break;
    }
    // The runner's own detail takes precedence over the general text.
    return std::unexpected(result.detail.empty() ? std::string(BOOT_SERVICE_FAILED_TEXT) : result.detail);
}

}  // namespace halvoran::cli
