// What the display tests need of the installer of this build: where it is beside this test
// program (and the release build's, where ./dev test-windows names it), starting a program as
// Explorer does, and what an install leaves on the machine.
#pragma once

#include <windows.h>
// After windows.h, which they need.
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/process_info.h"
#include "platform/win32/install_root.h"
#include "platform/win32/wide_text.h"

namespace halvoran::wine_shell_testing {

inline constexpr wchar_t UNINSTALL_KEY[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\com.halvoran.desktop";
inline constexpr wchar_t RUN_KEY[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr wchar_t STARTUP_APPROVED_KEY[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
// Windows Installer's "another version of this product is already installed", with which the
// installer refuses to replace a newer version.
inline constexpr DWORD NEWER_INSTALLED_EXIT_CODE = 1638;

// The installer of `version` that the build made beside this program.
inline std::filesystem::path installer(const std::string& version) {
    return platform::executable_path().parent_path() /
           ("halvoran-desktop_" + version + "_x64-setup.exe");
}

// Where the installer puts the shell: "Halvoran" in the machine's Program Files.
inline std::filesystem::path install_dir() {
    auto program_files = platform::win32::program_files_dir();
    EXPECT_TRUE(program_files) << program_files.error();
    return program_files ? *program_files / "Halvoran" : std::filesystem::path();
}

// The release build's installer, which ./dev test-windows builds and names
// ($HALVORAN_TEST_RELEASE_INSTALLER); none when the tests run without it.
inline std::optional<std::filesystem::path> release_installer() {
    const auto path = platform::environment_variable("HALVORAN_TEST_RELEASE_INSTALLER");
    if (!path) return std::nullopt;
    return std::filesystem::path(platform::win32::to_wide(*path));
}

// A program started as Explorer starts it (the installers ask for administrator rights, and a
// Start-menu entry is opened as the user opens it), while the test goes on.
class StartedThroughTheShell {
  public:
    StartedThroughTheShell(const std::filesystem::path& program, const std::wstring& args) {
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
        info.lpVerb = L"open";
        info.lpFile = program.c_str();
        info.lpParameters = args.empty() ? nullptr : args.c_str();
        info.nShow = SW_SHOWNORMAL;
        opened_ = ShellExecuteExW(&info) != FALSE;
        process_ = info.hProcess;
    }
    ~StartedThroughTheShell() {
        if (process_ != nullptr) CloseHandle(process_);
    }
    StartedThroughTheShell(const StartedThroughTheShell&) = delete;
    StartedThroughTheShell& operator=(const StartedThroughTheShell&) = delete;

    // Whether the shell opened it. A Start-menu entry opens without a process of its own to
    // wait for: the program it names is started from it.
    bool opened() const { return opened_; }
    DWORD pid() const { return process_ ? GetProcessId(process_) : 0; }
    // Its exit code once it has ended; none when it never started a process.
    std::optional<DWORD> wait() {
        if (process_ == nullptr) return std::nullopt;
        WaitForSingleObject(process_, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        return code;
    }

  private:
    bool opened_ = false;
    HANDLE process_ = nullptr;
};

// A program started as Explorer starts it, run to its end; its exit code.
inline std::optional<DWORD> run_through_the_shell(const std::filesystem::path& program,
                                                  const std::wstring& args) {
    return StartedThroughTheShell(program, args).wait();
}

// Whether the value exists, of whatever type.
inline bool registry_value_exists(HKEY root, const wchar_t* key, const wchar_t* name) {
    return RegGetValueW(root, key, name, RRF_RT_ANY | RRF_SUBKEY_WOW6464KEY, nullptr, nullptr,
                        nullptr) == ERROR_SUCCESS;
}

inline std::optional<std::wstring> registry_text(HKEY root, const wchar_t* key,
                                                 const wchar_t* name) {
    wchar_t value[1024];
    DWORD size = sizeof value;
    if (RegGetValueW(root, key, name, RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, value,
                     &size) != ERROR_SUCCESS)
        return std::nullopt;
    return std::wstring(value);
}

// The Start menu's programs of every user.
inline std::filesystem::path common_programs() {
    PWSTR path = nullptr;
    EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_CommonPrograms, 0, nullptr, &path), S_OK);
    std::filesystem::path folder = path ? path : L"";
    CoTaskMemFree(path);
    return folder;
}

// Whatever an install left goes: the folder and the installed-apps entry.
inline void remove_install() {
    std::error_code ignored;
    std::filesystem::remove_all(install_dir(), ignored);
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, UNINSTALL_KEY, KEY_WOW64_64KEY, 0);
}

}  // namespace halvoran::wine_shell_testing
