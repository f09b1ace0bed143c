/*
 * Finds the process that owns the desktop shell's window and uses it in two ways: as the parent of
 * a program to start, and as the account to compare with this process's own. Both paths open that
 * process with just the access they need and then its token. The start path takes only the
 * environment from the token, since the new process gets its own token through its parent. Every
 * failure comes back as text, and handles and blocks are released by their owners on each early
 * return.
 */
#include "platform/win32/desktop_user.h"

#include <userenv.h>

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/windows_quoting.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide_text.h"

namespace halvoran::platform::win32 {

namespace {

// The desktop shell's process, opened for `access`.
std::expected<UniqueHandle, std::string> open_desktop_shell(DWORD access) {
    auto pid = desktop_shell_process_id();
    if (!pid) return std::unexpected(pid.error());
    UniqueHandle process(OpenProcess(access, FALSE, *pid));
    if (!process.valid())
        return std::unexpected(
            fmt::format("the desktop's shell cannot be opened: {}", last_error_text()));
    return process;
}

std::expected<UniqueHandle, std::string> process_token(HANDLE process, DWORD access) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, access, &token))
        return std::unexpected(
            fmt::format("a process's rights cannot be read: {}", last_error_text()));
    return UniqueHandle(token);
}

// The token's account, as the TOKEN_USER record that holds its SID.
std::expected<std::vector<BYTE>, std::string> token_account(HANDLE token) {
    DWORD size = 0;
    // Asks only for the size: this call is expected to fail for want of a buffer, so its result is
    // ignored and a size still at 0 marks the real failure.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, user.data(), size, &size))
        return std::unexpected(
            fmt::format("a process's account cannot be read: {}", last_error_text()));
    // The record's SID pointer points into this same buffer, so the vector must outlive any use of
    // the SID. Moving the vector keeps its storage and the pointer valid.
    return user;
}

struct EnvironmentBlockFree {
    void operator()(void* block) const { DestroyEnvironmentBlock(block); }
};

}  // namespace

std::expected<DWORD, std::string> desktop_shell_process_id() {
    HWND shell = GetShellWindow();
    // The taskbar's window class stands in when no shell window is registered.
    if (shell == nullptr) shell = FindWindowW(L"Shell_TrayWnd", nullptr);
    if (shell == nullptr) return std::unexpected("no desktop shell runs in this session");
    DWORD pid = 0;
    if (GetWindowThreadProcessId(shell, &pid) == 0 || pid == 0)
        return std::unexpected(
            fmt::format("the desktop's shell cannot be told: {}", last_error_text()));
    return pid;
}

std::expected<void, std::string> start_as_desktop_user(const std::filesystem::path& program,
                                                       const std::vector<std::string>& args) {
    // A relative path would depend on this process's current folder, and a bare file name would
    // leave the working directory below empty.
    if (!program.is_absolute())
        return std::unexpected("the program path is not absolute: " + from_wide(program.native()));
    auto arguments = core::windows_arguments_text(args);
    if (!arguments) return std::unexpected("an argument contains a NUL character");
    // The program comes first because a started program takes the first word of its command line
    // as its own name. With no arguments the line ends there, without a trailing space.
    std::wstring line = to_wide(core::quote_windows_argument(from_wide(program.native())));
    if (!arguments->empty()) line += L" " + to_wide(*arguments);

    // PROCESS_CREATE_PROCESS is what naming a process as parent demands; the query right is for
    // opening its token.
    auto shell = open_desktop_shell(PROCESS_CREATE_PROCESS | PROCESS_QUERY_LIMITED_INFORMATION);
    if (!shell) return std::unexpected(shell.error());
    auto token = process_token(shell->get(), TOKEN_QUERY | TOKEN_DUPLICATE);
    if (!token) return std::unexpected(token.error());
    // The user's own environment, as Explorer gives it to what it starts: this process's may be
    // another account's (its profile, its temporary folder).
    void* block = nullptr;
    // FALSE keeps this process's own variables out of the block.
    if (!CreateEnvironmentBlock(&block, token->get(), FALSE))
        return std::unexpected(
            fmt::format("the desktop user's environment cannot be made: {}", last_error_text()));
    std::unique_ptr<void, EnvironmentBlockFree> environment(block);

    // The one attribute: the desktop shell as the parent, whose token (and job) the program
    // then takes instead of this process's.
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    // Declared before list_delete, so the memory is still there when the list in it is deleted.
    std::vector<BYTE> list_memory(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
    if (size == 0 || !InitializeProcThreadAttributeList(list, 1, 0, &size))
        return std::unexpected(last_error_text());
    struct ListDelete {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~ListDelete() { DeleteProcThreadAttributeList(list); }
    } list_delete{list};
    // The attribute list keeps the address of this variable, not its value, so it must live until
    // CreateProcessW has run.
    HANDLE parent = shell->get();
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_PARENT_PROCESS, &parent,
                                   sizeof parent, nullptr, nullptr))
        return std::unexpected(last_error_text());

    STARTUPINFOEXW startup{};
    // The size of the extended structure, matching EXTENDED_STARTUPINFO_PRESENT below.
    startup.StartupInfo.cb = sizeof startup;
    startup.lpAttributeList = list;
    PROCESS_INFORMATION started{};
    const auto directory = program.parent_path();
    // CreateProcessW may write into the command line, hence the mutable buffer; the environment
    // block is UTF-16, which its flag declares.
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                        EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                        environment.get(), directory.c_str(), &startup.StartupInfo, &started))
        return std::unexpected(last_error_text());
    // Closing these handles leaves the program running.
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return {};
}

std::expected<bool, std::string> runs_as_desktop_user() {
    auto shell = open_desktop_shell(PROCESS_QUERY_LIMITED_INFORMATION);
    if (!shell) return std::unexpected(shell.error());
    auto shell_token = process_token(shell->get(), TOKEN_QUERY);
    if (!shell_token) return std::unexpected(shell_token.error());
    auto own_token = process_token(GetCurrentProcess(), TOKEN_QUERY);
    if (!own_token) return std::unexpected(own_token.error());
    auto desktop_account = token_account(shell_token->get());
    if (!desktop_account) return std::unexpected(desktop_account.error());
    auto own_account = token_account(own_token->get());
    if (!own_account) return std::unexpected(own_account.error());
    // Compares accounts, not rights: a user who elevated under their own account has the same SID
    // as the shell and gets true, while another administrator's account gives false.
    return EqualSid(reinterpret_cast<TOKEN_USER*>(desktop_account->data())->User.Sid,
                    reinterpret_cast<TOKEN_USER*>(own_account->data())->User.Sid) != FALSE;
}

}  // namespace halvoran::platform::win32
