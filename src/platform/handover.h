// Handing the user over to other programs of the desktop: a web page in the user's browser and
// a terminal window running a command. Neither is waited for; both are left running. The backend
// installs how it does both when the application is built.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace halvoran::platform {

struct HandoverBackend {
    // Opens an address with the desktop's default handler for its scheme.
    std::function<std::expected<void, std::string>(const std::string& uri)> open_uri;
    // Opens a terminal window that runs `command` (an absolute program path, then its
    // arguments), passed as an argument vector, never through a shell.
    std::function<std::expected<void, std::string>(const std::vector<std::string>& command)> open_terminal;
};

void install_handover_backend(HandoverBackend backend);

// Through the installed backend; an error text (the system's) when it fails or none is installed.
std::expected<void, std::string> open_uri(const std::string& uri);
std::expected<void, std::string> open_terminal(const std::vector<std::string>& command);

}  // namespace halvoran::platform
