// Facts about the running process: its command line, executable and id.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace halvoran::platform {

// The command line as the system gave it, the program path first; read anew on each call.
std::vector<std::string> command_line();
// The running executable's absolute path (empty when it cannot be read).
std::filesystem::path executable_path();
long process_id();

// Waits until the process that started this one has ended, at most `bound`, and answers whether
// it has. Call it first thing: a parent that ended before the call is only recognised where the
// system makes the orphan's new parent the first process.
bool wait_for_parent_exit(std::chrono::milliseconds bound);

}  // namespace halvoran::platform
