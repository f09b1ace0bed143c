// Paths as the shell's UTF-8 text and back. On Windows a path is UTF-16 and its narrow form
// (path::string(), path(std::string)) is in the ANSI code page, which cannot hold every name and
// throws for those it cannot; these convert through UTF-8 on every platform.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace halvoran::core {

// The path as UTF-8 (on POSIX its bytes as they are).
std::string path_text(const std::filesystem::path& path);
// A path from UTF-8 text (on POSIX the bytes as they are).
std::filesystem::path path_from_text(std::string_view text);

}  // namespace halvoran::core
