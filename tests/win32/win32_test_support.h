// What the Windows tests share: the test programs beside windows_tests.exe and a private
// temporary directory.
#pragma once

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/process_info.h"
#include "platform/win32/wide_text.h"
#include "unit/test_support.h"

namespace halvoran::win32_testing {

// A test program built beside this executable (tests/win32/tools/<name>.cpp).
inline std::filesystem::path tool_path(const std::string& name) {
    return platform::executable_path().parent_path() / (name + ".exe");
}

using halvoran::testing::TempDir;

// A path as the UTF-8 text that the shell passes around (path::string() would use the ANSI
// code page).
inline std::string utf8(const std::filesystem::path& path) {
    return platform::win32::from_wide(path.native());
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace halvoran::win32_testing
