#include "platform/gtk/gtk_handover.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/child_process.h"

namespace halvoran::platform::gtk {
namespace {

// The terminals tried in order. Test builds may put a recording program in their place, so that
// a test sees the exact argument vector without a real terminal on its display.
std::vector<std::filesystem::path> terminal_programs() {
#ifdef HALVORAN_TEST_AUTOMATION
    if (const char* recording = std::getenv("HALVORAN_TEST_TERMINAL"); recording && *recording == '/') {
        return {recording};
    }
#endif
    return {"/usr/bin/x-terminal-emulator", "/usr/bin/xterm"};
}

std::expected<void, std::string> open_uri_with_default_handler(const std::string& uri) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
    std::string text = error && error->message ? error->message : "no program opens this address";
    if (error) g_error_free(error);
    return std::unexpected(text);
}

std::expected<void, std::string> open_terminal_window(const std::vector<std::string>& command) {
    return open_terminal_from(terminal_programs(), command);
}

}  // namespace

std::expected<void, std::string> open_terminal_from(const std::vector<std::filesystem::path>& terminals,
                                                    const std::vector<std::string>& command) {
    std::string last_error = "no terminal program was found (x-terminal-emulator, xterm)";
    for (const auto& terminal : terminals) {
        // A missing terminal is not an error yet: the next one may be there.
        if (::access(terminal.c_str(), X_OK) != 0) continue;
        ChildSpec spec;
        spec.program = terminal;
        spec.args.push_back("-e");
        spec.args.insert(spec.args.end(), command.begin(), command.end());
        // Left running; the reaper of spawn_detached collects it when it ends.
        auto started = spawn_detached(spec);
        if (started) return {};
        last_error = started.error();
    }
    return std::unexpected(last_error);
}

HandoverBackend gtk_handover_backend() {
    return {open_uri_with_default_handler, open_terminal_window};
}

}  // namespace halvoran::platform::gtk
