// Threads with a chosen stack size, for work that needs more stack than the default.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace halvoran::platform {

// Starts `body` on a new named thread with `stack_bytes` of stack and waits for it to end.
// Fails with the system's error text when the thread cannot be started.
std::expected<void, std::string> run_thread_with_stack(const std::string& name, size_t stack_bytes,
                                                       std::function<void()> body);

}  // namespace halvoran::platform
