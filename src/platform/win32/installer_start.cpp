// Installers and the uninstaller are started through the shell (ShellExecuteExW): a program
// whose manifest asks for administrator rights cannot be started with CreateProcessW, and the
// shell shows the system's consent prompt for it.
#include <windows.h>
// After windows.h, which they need.
#include <objbase.h>
#include <shellapi.h>

#include "core/windows_quoting.h"
#include "platform/child_process.h"
#include "platform/win32/wide_text.h"

namespace halvoran::platform {

std::expected<void, std::string> start_installer_program(const ChildSpec& spec) {
    if (!spec.program.is_absolute())
        return std::unexpected("the program path is not absolute: " +
                               win32::from_wide(spec.program.native()));
    if (!spec.env_overrides.empty() || spec.input)
        return std::unexpected("an installer is started with this process's environment only");
    const auto args = core::windows_arguments_text(spec.args);
    if (!args) return std::unexpected("an argument contains a NUL character");
    const std::wstring parameters = win32::to_wide(*args);

    // The shell's execution wants COM on the calling thread; a thread that has it already keeps
    // its own.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // Returns once the program has started, not when the shell has merely queued it: the caller
    // may end this process right after. No error dialog: the error comes back as text.
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = L"open";
    info.lpFile = spec.program.c_str();
    info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
    info.nShow = SW_SHOWNORMAL;
    const BOOL started = ShellExecuteExW(&info);
    const DWORD error = started ? ERROR_SUCCESS : GetLastError();
    if (info.hProcess != nullptr) CloseHandle(info.hProcess);
    if (SUCCEEDED(com)) CoUninitialize();
    if (!started) return std::unexpected(win32::system_error_text(error));
    return {};
}

}  // namespace halvoran::platform
