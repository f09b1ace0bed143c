// The set-up step: runs once on the main thread when the event loop is ready.
#pragma once

#include <expected>
#include <string>

namespace halvoran::shell {

std::expected<void, std::string> setup_shell();

}  // namespace halvoran::shell
