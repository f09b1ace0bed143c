// Where the product's command-line program lives: `halvoran` in the directory of the running
// executable, used as found (not canonicalised).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace halvoran::cli {

#ifdef _WIN32
inline constexpr std::string_view SIDECAR_FILE_NAME = "halvoran.exe";
#else
inline constexpr std::string_view SIDECAR_FILE_NAME = "halvoran";
#endif

// The sidecar beside the running executable, or an error text.
std::expected<std::filesystem::path, std::string> locate_sidecar();
// The sidecar in the given directory (the executable's, or a test's stand-in directory).
std::expected<std::filesystem::path, std::string> locate_sidecar(
    const std::filesystem::path& executable_dir);

}  // namespace halvoran::cli
