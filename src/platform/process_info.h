// Facts about the running process: its command line, executable and id.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace halvoran::platform {

// The command line as the system gave it, the program path first; read anew on each call.
std::vector<std::string> command_line();
// The running executable's absolute path (empty when it cannot be read).
std::filesystem::path executable_path();
long process_id();

}  // namespace halvoran::platform
