// Test helper: a child program that does what its arguments say, in order, so the child-process
// tests can make a child read, write, wait, start its own children and exit as they need.
//   out TEXT       writes TEXT to standard output          err TEXT   ... to standard error
//   stdin          copies standard input to standard output, as it arrives, until its end
//   fill N         writes N bytes to each output stream, alternating in 4 KiB pieces
//   env NAME       writes the variable's value, or "(unset)", to standard output
//   envblock       writes every environment entry, each followed by a line feed
//   sleep MS       waits MS milliseconds
//   touch PATH     creates the file PATH
//   spawn N A...   starts this program with the next N arguments (inheriting the standard
//                  streams) and goes on without waiting for it
//   wait-process PID START MS PATH   writes "ended" or "running" to PATH: whether the process
//                  with that id and creation time ended within MS
//   hand-over MS PATH   starts this program to wait-process for this one (MS, PATH) and goes on
//   exit N         ends with exit code N (a 32-bit value; -1 is 0xFFFFFFFF)
// Without an exit action it ends with code 0.
#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/windows_quoting.h"
#include "platform/process_info.h"
#include "platform/win32/wide_text.h"

using halvoran::platform::win32::from_wide;
using halvoran::platform::win32::to_wide;

namespace {

void write_all(DWORD which, std::string_view text) {
    HANDLE handle = GetStdHandle(which);
    while (!text.empty()) {
        DWORD put = 0;
        if (!WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &put, nullptr) ||
            put == 0)
            return;
        text.remove_prefix(put);
    }
}

bool spawn_self(const std::vector<std::string>& args) {
    wchar_t self[32768];
    const DWORD length = GetModuleFileNameW(nullptr, self, 32768);
    if (length == 0 || length >= 32768) return false;
    std::string line =
        halvoran::core::quote_windows_argument(from_wide(std::wstring_view(self, length)));
    for (const auto& arg : args) line += " " + halvoran::core::quote_windows_argument(arg);
    std::wstring wide = to_wide(line);
    STARTUPINFOW info{};
    info.cb = sizeof info;
    info.dwFlags = STARTF_USESTDHANDLES;
    info.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    info.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    info.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self, wide.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &info, &pi))
        return false;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(from_wide(argv[i]));
    size_t i = 0;
    auto next = [&]() -> std::string { return i < args.size() ? args[i++] : std::string(); };
    while (i < args.size()) {
        const std::string action = next();
        if (action == "out") {
            write_all(STD_OUTPUT_HANDLE, next());
        } else if (action == "err") {
            write_all(STD_ERROR_HANDLE, next());
        } else if (action == "stdin") {
            char buffer[8192];
            DWORD got = 0;
            while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) &&
                   got > 0)
                write_all(STD_OUTPUT_HANDLE, std::string_view(buffer, got));
        } else if (action == "fill") {
            size_t left = std::stoull(next());
            const std::string out_piece(4096, 'o'), err_piece(4096, 'e');
            while (left > 0) {
                const size_t n = std::min<size_t>(left, 4096);
                write_all(STD_OUTPUT_HANDLE, std::string_view(out_piece).substr(0, n));
                write_all(STD_ERROR_HANDLE, std::string_view(err_piece).substr(0, n));
                left -= n;
            }
        } else if (action == "env") {
            const std::wstring name = to_wide(next());
            wchar_t value[32768];
            const DWORD length = GetEnvironmentVariableW(name.c_str(), value, 32768);
            write_all(STD_OUTPUT_HANDLE, length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND
                                             ? std::string("(unset)")
                                             : from_wide(std::wstring_view(value, length)));
        } else if (action == "envblock") {
            if (wchar_t* block = GetEnvironmentStringsW()) {
                for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1)
                    write_all(STD_OUTPUT_HANDLE, from_wide(entry) + "\n");
                FreeEnvironmentStringsW(block);
            }
        } else if (action == "sleep") {
            Sleep(static_cast<DWORD>(std::stoul(next())));
        } else if (action == "touch") {
            HANDLE file = CreateFileW(to_wide(next()).c_str(), GENERIC_WRITE, 0, nullptr,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file == INVALID_HANDLE_VALUE) return 90;
            CloseHandle(file);
        } else if (action == "spawn") {
            const size_t count = std::stoul(next());
            std::vector<std::string> child(
                args.begin() + static_cast<long>(i),
                args.begin() + static_cast<long>(std::min(args.size(), i + count)));
            i = std::min(args.size(), i + count);
            if (!spawn_self(child)) return 91;
        } else if (action == "wait-process") {
            const halvoran::platform::ProcessIdentity process{std::stol(next()),
                                                              std::stoull(next())};
            const auto ms = std::chrono::milliseconds(std::stoul(next()));
            const std::string path = next();
            const bool ended = halvoran::platform::wait_for_process_exit(process, ms);
            HANDLE file = CreateFileW(to_wide(path).c_str(), GENERIC_WRITE, 0, nullptr,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file == INVALID_HANDLE_VALUE) return 92;
            const std::string text = ended ? "ended" : "running";
            DWORD put = 0;
            WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &put, nullptr);
            CloseHandle(file);
        } else if (action == "hand-over") {
            const auto self = halvoran::platform::own_process_identity();
            if (!self) return 93;
            const std::string ms = next();
            const std::string path = next();
            if (!spawn_self({"wait-process", std::to_string(self->pid),
                             std::to_string(self->started), ms, path}))
                return 91;
        } else if (action == "exit") {
            return static_cast<int>(static_cast<UINT>(std::stoll(next())));
        } else {
            write_all(STD_ERROR_HANDLE, "unknown action " + action + "\n");
            return 99;
        }
    }
    return 0;
}
