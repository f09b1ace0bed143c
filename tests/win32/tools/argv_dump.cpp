// Test helper: writes what it was started with as one JSON object, as UTF-8:
//   "argv"          the arguments as the C runtime split them (wmain's argv), program first
//   "shell32_argv"  the same line split by CommandLineToArgvW
//   "command_line"  the raw command line (GetCommandLineW)
// to standard output, or to the file named by HALVORAN_ARGV_DUMP_FILE when that is set. Exits 0.
#include <windows.h>
// After windows.h, which they need.
#include <shellapi.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/win32/wide_text.h"

using halvoran::platform::win32::from_wide;

int wmain(int argc, wchar_t** argv) {
    nlohmann::json out;
    out["argv"] = nlohmann::json::array();
    for (int i = 0; i < argc; ++i) out["argv"].push_back(from_wide(argv[i]));
    out["shell32_argv"] = nlohmann::json::array();
    int count = 0;
    if (wchar_t** list = CommandLineToArgvW(GetCommandLineW(), &count)) {
        for (int i = 0; i < count; ++i) out["shell32_argv"].push_back(from_wide(list[i]));
        LocalFree(list);
    }
    out["command_line"] = from_wide(GetCommandLineW());
    const std::string text = out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

    wchar_t target[32768];
    const DWORD length = GetEnvironmentVariableW(L"HALVORAN_ARGV_DUMP_FILE", target, 32768);
    HANDLE file = GetStdHandle(STD_OUTPUT_HANDLE);
    bool opened = false;
    if (length > 0 && length < 32768) {
        file = CreateFileW(target, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
        if (file == INVALID_HANDLE_VALUE) return 3;
        opened = true;
    }
    DWORD written = 0;
    const bool ok =
        WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
        written == text.size();
    if (opened) CloseHandle(file);
    return ok ? 0 : 4;
}
