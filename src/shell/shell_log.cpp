// Placeholder until the log module lands.
#include "shell/shell_log.h"

namespace halvoran::shell {
void log_event(std::string_view, std::string_view, std::string_view) {}
std::optional<std::filesystem::path> shell_log_path() { return std::nullopt; }
}  // namespace halvoran::shell
