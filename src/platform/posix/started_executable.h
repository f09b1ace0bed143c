// The path this process was started from, decided once at its start. An upgrade replaces the
// file while the shell runs (the package tool renames the new file over the old one); the
// system's own link to the running file then reads "<path> (deleted)", which names nothing,
// while the path itself holds the new file: that path is what the shell starts and writes down.
#pragma once

#include <filesystem>
#include <optional>

namespace halvoran::platform::posix {

// What the system tells at the start about the file this process runs.
struct StartedExecutableFacts {
    // The system's link to the running file (/proc/self/exe).
    std::filesystem::path running_link;
    // Whether the file at `running_link` is the running file itself (same device and inode).
    bool link_names_running_file = false;
    // The path the process was started by (the program name given to exec), made absolute
    // against the folder it started in and resolved; empty when it names no file.
    std::filesystem::path started_as;
    // The resolved machine install root, where one exists.
    std::optional<std::filesystem::path> install_root;
};

// The running link while it names the running file. A file replaced even before the process
// looked leaves only the path it was started by, which anyone starting it may have chosen: it
// counts only where the package tool puts the shell, directly in the install root. Empty when
// neither holds.
std::filesystem::path started_executable_path(const StartedExecutableFacts& facts);

// The facts of this process, read now.
StartedExecutableFacts read_started_executable_facts();

}  // namespace halvoran::platform::posix
