/*
 * Keeps one backend for the whole process behind a mutex and forwards each request to it,
 * answering with an error text when the function needed is not set.
 */
#include "platform/handover.h"

#include <mutex>

namespace halvoran::platform {
namespace {
std::mutex g_handover_mutex;
HandoverBackend g_backend;

// Returns a copy, so the lock is released before the backend's function runs and a slow one does
// not hold up other callers.
HandoverBackend current() {
    std::lock_guard lock(g_handover_mutex);
    return g_backend;
}
}  // namespace

void install_handover_backend(HandoverBackend backend) {
    std::lock_guard lock(g_handover_mutex);
    g_backend = std::move(backend);
}

std::expected<void, std::string> open_uri(const std::string& uri) {
    auto backend = current();
    if (!backend.open_uri) return std::unexpected("opening web pages is not available on this platform");
    return backend.open_uri(uri);
}

std::expected<void, std::string> open_terminal(const std::vector<std::string>& command) {
    auto backend = current();
    if (!backend.open_terminal) return std::unexpected("opening a terminal is not available on this platform");
    return backend.open_terminal(command);
}

}  // namespace halvoran::platform
