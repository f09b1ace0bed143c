// What the stand-in programs share: reading a variable of their environment, and appending one
// JSON line about how they were started (their path, raw command line and arguments, working
// folder and the process that started them) to the file that HALVORAN_STANDIN_RECORD names, for
// the tests to read.
#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/win32/wide_text.h"

namespace halvoran::standin {

// Empty when the variable is unset, empty or too long.
inline std::wstring environment(const wchar_t* name) {
    std::wstring value(32768, L'\0');
    const DWORD length =
        ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (length == 0 || length >= value.size()) return {};
    value.resize(length);
    return value;
}

// The arguments after the program name, as UTF-8.
inline nlohmann::json arguments(int argc, wchar_t** argv) {
    nlohmann::json args = nlohmann::json::array();
    for (int i = 1; i < argc; ++i) args.push_back(platform::win32::from_wide(argv[i]));
    return args;
}

// The process that started this one; 0 when it cannot be told.
inline DWORD parent_process_id() {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    DWORD parent = 0;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
         more = ::Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == ::GetCurrentProcessId()) parent = entry.th32ParentProcessID;
    }
    ::CloseHandle(snapshot);
    return parent;
}

inline void record_invocation(const nlohmann::json& args) {
    const std::wstring path = environment(L"HALVORAN_STANDIN_RECORD");
    if (path.empty()) return;
    std::wstring module(32768, L'\0');
    module.resize(::GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size())));
    std::wstring directory(32768, L'\0');
    directory.resize(
        ::GetCurrentDirectoryW(static_cast<DWORD>(directory.size()), directory.data()));
    const nlohmann::json line = {{"program", platform::win32::from_wide(module)},
                                 {"command_line", platform::win32::from_wide(::GetCommandLineW())},
                                 {"args", args},
                                 {"directory", platform::win32::from_wide(directory)},
                                 {"parent", parent_process_id()}};
    if (FILE* out = ::_wfopen(path.c_str(), L"ab")) {
        const std::string text = line.dump() + "\n";
        std::fwrite(text.data(), 1, text.size(), out);
        std::fclose(out);
    }
}

}  // namespace halvoran::standin
