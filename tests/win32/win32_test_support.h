// What the Windows tests share: the test programs beside windows_tests.exe, a private
// temporary directory and what a window shows.
#pragma once

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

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

// The size of the icon a window shows as `which` (ICON_BIG, ICON_SMALL); none without an icon.
inline std::pair<LONG, LONG> icon_size(HWND window, WPARAM which) {
    auto* icon = reinterpret_cast<HICON>(SendMessageW(window, WM_GETICON, which, 0));
    ICONINFO info{};
    if (icon == nullptr || !GetIconInfo(icon, &info)) return {0, 0};
    BITMAP bitmap{};
    GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
    if (info.hbmColor) DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    // A monochrome icon's mask holds the AND and the XOR mask one above the other.
    return {bitmap.bmWidth, info.hbmColor ? bitmap.bmHeight : bitmap.bmHeight / 2};
}

}  // namespace halvoran::win32_testing
