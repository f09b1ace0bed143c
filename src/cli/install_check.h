// Administrator actions are offered only to the per-machine installation: the shell and the
// command-line program side by side under the machine's install root, owned by the
// administrator. The check answers the resolved paths that the elevation then starts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "build_settings.h"

namespace halvoran::cli {

#ifdef _WIN32
inline constexpr std::string_view MACHINE_INSTALL_REQUIRED_TEXT =
    "administrator actions require the per-machine Halvoran install under Program Files; "
    "reinstall with the current installer";
#else
// The same rule where the per-machine install is the Debian package's.
inline constexpr std::string_view MACHINE_INSTALL_REQUIRED_TEXT =
    build::MACHINE_INSTALL_REQUIRED_TEXT;
#endif

struct MachineInstall {
    std::filesystem::path exe;      // the running executable, resolved
    std::filesystem::path sidecar;  // the command-line program beside it, resolved
};

// How paths compare: Windows folds case and takes both separators; POSIX compares bytes and
// knows only "/" (a "\" is part of a name there).
enum class PathRules : uint8_t { windows, posix };
#ifdef _WIN32
inline constexpr PathRules NATIVE_PATH_RULES = PathRules::windows;
#else
inline constexpr PathRules NATIVE_PATH_RULES = PathRules::posix;
#endif

// True when `path` is `root` or lies below it, compared as text by `rules` (trailing separators
// of the root do not count; with the Windows rules both are lower-cased with the Unicode
// mapping first, characters that are not valid UTF-8 read as U+FFFD).
bool is_within_directory(const std::filesystem::path& path, const std::filesystem::path& root,
                         PathRules rules = PathRules::windows);

std::string format_sidecar_resolve_error(std::string_view error);

// What the check reads from the machine; tests give their own.
struct InstallFacts {
    std::function<std::expected<std::filesystem::path, std::string>()> install_root;
    std::filesystem::path executable;  // as the system reports it; empty when unknown
    std::vector<uint32_t> owners;      // who may own the install and the folders above it
    PathRules rules = NATIVE_PATH_RULES;
};

// Blocking (file-system queries only); the first failure's text.
std::expected<MachineInstall, std::string> check_machine_install(const InstallFacts& facts);
// The same for the running executable and this machine.
std::expected<MachineInstall, std::string> check_machine_install();

}  // namespace halvoran::cli
