#include "platform/application.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "core/runtime.h"

namespace halvoran::platform {
namespace {
std::atomic<Application*> g_app{nullptr};
}

Application* app() {
    return g_app.load(std::memory_order_acquire);
}
void install_application(Application* application) {
    g_app.store(application, std::memory_order_release);
}

void run_setup_or_exit(const AppHooks& hooks) {
    if (!hooks.setup) return;
    std::optional<std::string> failure;
    try {
        auto result = hooks.setup();
        if (!result) failure = result.error();
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    if (!failure) return;
    // The set-up opens the log first, so the panic path records this as "shell.panic" (and
    // writes it to standard error); a shell without a log only writes it there.
    core::report_panic(
        "set-up",
        fmt::format("error while running halvoran-desktop application: {}", *failure).c_str());
    std::fflush(nullptr);
    std::_Exit(101);
}

std::expected<void, std::string> Application::hand_over_to(const std::string&,
                                                           const std::vector<std::string>&) {
    return std::unexpected("this application cannot hand over to another program");
}

}  // namespace halvoran::platform
