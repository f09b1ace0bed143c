// Small helpers the updater benchmarks share: running a program quietly, whole files, base64.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <sodium.h>

// Helpers that start a program and wait for it, load a file in binary mode and encode bytes
// through libsodium. POSIX leaves the declaration of environ to the program, and run_quietly
// passes it on so the child inherits this environment.
extern char** environ;

namespace halvoran::bench {

// Runs a program (found on PATH) with its output discarded; true when it exited with 0.
inline bool run_quietly(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    // These pointers borrow from argv, which outlives the spawn; the cast only fits the C
    // signature. argv needs at least one element, the program's name.
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline std::string read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string base64(std::string_view bytes) {
    // The length includes a terminating NUL, dropped again below: 3 bytes give 5, leaving 4
    // characters.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}

}  // namespace halvoran::bench
