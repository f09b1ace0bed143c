#include "platform/application.h"

#include <atomic>

namespace halvoran::platform {
namespace {
std::atomic<Application*> g_app{nullptr};
}

Application* app() { return g_app.load(std::memory_order_acquire); }
void install_application(Application* application) {
    g_app.store(application, std::memory_order_release);
}

std::expected<void, std::string> Application::hand_over_to(const std::string&,
                                                           const std::vector<std::string>&) {
    return std::unexpected("this application cannot hand over to another program");
}

}  // namespace halvoran::platform
