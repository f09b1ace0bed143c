// Which framework commands the web UI of window `main` may call: the default sets of the core
// parts plus the application restart. Nothing here names the shell's own commands.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvoran::app {

// The permission manifests compiled in, by name.
std::span<const std::string_view> permission_manifests();

// The resolved grant of window `main`: 94 framework commands in alphabetical order.
const std::vector<std::string>& main_window_grant();

// Whether `command` is granted to the window `label` showing local (embedded) content.
bool is_framework_command_granted(std::string_view label, bool local_content, std::string_view command);

}  // namespace halvoran::app
