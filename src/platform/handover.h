// Handing the user over to other programs of the desktop: a web page in the user's browser and
// a terminal window running a command. Neither is waited for; both are left running.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace halvoran::platform {

// Opens an address with the desktop's default handler for its scheme. Error: the system's text.
std::expected<void, std::string> open_uri(const std::string& uri);

// Opens a terminal window that runs `command` (an absolute program path, then its arguments),
// passed as an argument vector, never through a shell. Error: the system's text.
std::expected<void, std::string> open_terminal(const std::vector<std::string>& command);

}  // namespace halvoran::platform
