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

}  // namespace halvoran::platform
