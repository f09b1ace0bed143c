#include "platform/process_info.h"

#include <windows.h>
// After windows.h, which they need.
#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <optional>

#include "platform/win32/unique_handle.h"
#include "platform/win32/wide_text.h"

namespace halvoran::platform {

namespace {

// The parent's process id as the system recorded it at this process's start. The parent may
// have ended since and its id may belong to another process by now.
std::optional<DWORD> parent_process_id() {
    win32::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.valid()) return std::nullopt;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID == self) return entry.th32ParentProcessID;
    }
    return std::nullopt;
}

std::optional<ULONGLONG> creation_time(HANDLE process) {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
    return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace

std::vector<std::string> command_line() {
    // The system's own splitting of the command line, the rule the C runtime follows too.
    std::vector<std::string> args;
    int count = 0;
    wchar_t** list = CommandLineToArgvW(GetCommandLineW(), &count);
    if (list == nullptr) return args;
    args.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) args.push_back(win32::from_wide(list[i]));
    LocalFree(list);
    return args;
}

std::filesystem::path executable_path() {
    // Long paths do not fit MAX_PATH; the buffer grows until the whole path fits.
    std::wstring buffer(MAX_PATH, L'\0');
    while (buffer.size() <= 32768) {
        const DWORD length =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return {};
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
    return {};
}

long process_id() {
    return static_cast<long>(GetCurrentProcessId());
}

bool wait_for_parent_exit(std::chrono::milliseconds bound) {
    const auto parent_id = parent_process_id();
    if (!parent_id || *parent_id == 0) return true;
    win32::UniqueHandle parent(
        OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *parent_id));
    if (!parent.valid()) {
        // No process has that id any more: the parent has ended. Any other failure (access)
        // leaves the answer unknown.
        return GetLastError() == ERROR_INVALID_PARAMETER;
    }
    // An id given to a process started after this one is not the parent's any more.
    win32::UniqueHandle self(
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId()));
    const auto parent_created = creation_time(parent.get());
    const auto self_created = self.valid() ? creation_time(self.get()) : std::nullopt;
    if (parent_created && self_created && *parent_created > *self_created) return true;

    const auto ms = std::max<std::chrono::milliseconds::rep>(0, bound.count());
    const DWORD timeout = ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
    return WaitForSingleObject(parent.get(), timeout) == WAIT_OBJECT_0;
}

}  // namespace halvoran::platform
