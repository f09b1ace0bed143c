// What the display tests need of the installer of this build: where it is beside this test
// program, starting a program as Explorer does, and what an install leaves on the machine.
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

#include "platform/process_info.h"
#include "platform/win32/install_root.h"

namespace halvoran::wine_shell_testing {

inline constexpr wchar_t UNINSTALL_KEY[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\com.halvoran.desktop";
inline constexpr wchar_t RUN_KEY[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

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

// A program started as Explorer starts it (the installers ask for administrator rights), run to
// its end; its exit code.
inline std::optional<DWORD> run_through_the_shell(const std::filesystem::path& program,
                                                  const std::wstring& args) {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = program.c_str();
    info.lpParameters = args.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info) || info.hProcess == nullptr) return std::nullopt;
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    return code;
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
