// The Linux hand-overs: web pages through the desktop's default handler (GIO), terminals through
// the Debian terminal alternative, else xterm.
#pragma once

#include <filesystem>
#include <vector>

#include "platform/handover.h"

namespace halvoran::platform::gtk {

// Starts the first of `terminals` that is there with "-e" and `command`; the error of the last
// one that failed to start, or that none was found.
std::expected<void, std::string> open_terminal_from(const std::vector<std::filesystem::path>& terminals,
                                                    const std::vector<std::string>& command);

HandoverBackend gtk_handover_backend();

}  // namespace halvoran::platform::gtk
