#include "platform/process_info.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <algorithm>
#include <optional>

#include "platform/win32/unique_handle.h"
#include "platform/win32/wide_text.h"

namespace halvoran::platform {

namespace {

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

bool command_line_is_unicode() {
    return win32::is_unicode(GetCommandLineW());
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

// Elevation on Windows starts a copy with an administrator's own token: nothing is lent.
bool runs_with_lent_rights() {
    return false;
}

std::optional<ProcessIdentity> own_process_identity() {
    const auto created = creation_time(GetCurrentProcess());
    if (!created) return std::nullopt;
    return ProcessIdentity{static_cast<long>(GetCurrentProcessId()), *created};
}

bool wait_for_process_exit(const ProcessIdentity& identity, std::chrono::milliseconds bound) {
    if (identity.pid <= 0) return true;
    // While this handle is open the id cannot be given to another process, so the creation
    // time read through it is that of the process waited for.
    win32::UniqueHandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                            static_cast<DWORD>(identity.pid)));
    if (!process.valid()) {
        // No process has that id any more: it has ended. Any other failure (access) leaves the
        // answer unknown.
        return GetLastError() == ERROR_INVALID_PARAMETER;
    }
    const auto created = creation_time(process.get());
    if (created && *created != identity.started) return true;

    const auto ms = std::max<std::chrono::milliseconds::rep>(0, bound.count());
    const DWORD timeout = ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
    return WaitForSingleObject(process.get(), timeout) == WAIT_OBJECT_0;
}

}  // namespace halvoran::platform
