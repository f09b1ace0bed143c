// The updater's leftover clean-up on Windows folders: staging folders go with everything in
// them, read-only files included, as soon as no installer runs from them; files, other names
// and links stay, and a link inside a staging folder is removed as a link while what it points
// to stays.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>

#include "services_test_support.h"
#include "updater/startup_cleanup.h"

namespace halvoran::updater {
namespace {

namespace fs = std::filesystem;
using services_test::TempFolder;
using namespace std::chrono_literals;

void write_file(const fs::path& path, const char* text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The folder's own last-write time, as the listing reports it.
void set_age(const fs::path& path, std::chrono::seconds age) {
    HANDLE folder = CreateFileW(
        path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    ASSERT_NE(folder, INVALID_HANDLE_VALUE);
    const uint64_t unix_secs = static_cast<uint64_t>(std::time(nullptr)) - age.count();
    const uint64_t ticks = unix_secs * 10'000'000 + 116444736000000000ull;
    FILETIME at{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    EXPECT_TRUE(SetFileTime(folder, nullptr, nullptr, &at));
    CloseHandle(folder);
}

class StagingCleanupOnWindows : public ::testing::Test {
  protected:
    void SetUp() override {
        write_file(outside_.path() / L"keep.txt", "not the updater's");
        options_.now_unix = static_cast<uint64_t>(std::time(nullptr));
        options_.install_running = [this] { return install_held_; };
    }

    fs::path make_staging(const std::wstring& name, std::chrono::seconds age) {
        const auto dir = temp_.path() / name;
        fs::create_directories(dir / L"nested");
        write_file(dir / L"installer.exe", "MZ");
        write_file(dir / L"nested" / L"payload", "data");
        SetFileAttributesW((dir / L"nested" / L"payload").c_str(), FILE_ATTRIBUTE_READONLY);
        set_age(dir, age);
        return dir;
    }

    // A folder link, where the system makes one for this user (Windows in developer mode;
    // Wine's call answers success and makes nothing).
    bool link_folder(const fs::path& link, const fs::path& target) {
        return CreateSymbolicLinkW(link.c_str(), target.c_str(),
                                   SYMBOLIC_LINK_FLAG_DIRECTORY |
                                       SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0 &&
               GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES;
    }

    TempFolder temp_{L"halvoran-staging-temp"};
    TempFolder outside_{L"halvoran-staging-outside"};
    bool install_held_ = false;
    StagingCleanup options_;
};

TEST_F(StagingCleanupOnWindows, RemovesStagingFoldersAndNothingElse) {
    const auto old_dir = make_staging(L"Halvoran-0.3.0-updater-a1B2c3", 2h);
    const bool linked = link_folder(old_dir / L"nested" / L"escape", outside_.path());
    // The folder of the installer that has just updated the shell: nothing holds it now.
    const auto young = make_staging(L"Halvoran-0.3.0-updater-young0", 10s);
    const auto lower = make_staging(L"halvoran-0.3.0-updater-lower0", 2h);
    const auto installer = make_staging(L"Halvoran-0.3.0-installer", 2h);
    write_file(temp_.path() / L"Halvoran-0.3.0-updater-file00", "a file");
    const auto link = temp_.path() / L"Halvoran-0.3.0-updater-link00";
    if (linked) ASSERT_TRUE(link_folder(link, outside_.path()));

    remove_stale_updater_dirs(temp_.path(), options_);
    EXPECT_FALSE(fs::exists(old_dir));
    EXPECT_FALSE(fs::exists(young));
    EXPECT_TRUE(fs::exists(lower / L"installer.exe"));
    EXPECT_TRUE(fs::exists(installer / L"installer.exe"));
    EXPECT_TRUE(fs::exists(temp_.path() / L"Halvoran-0.3.0-updater-file00"));
    EXPECT_TRUE(fs::exists(outside_.path() / L"keep.txt")) << "a link inside was followed";
    if (linked) {
        EXPECT_NE(GetFileAttributesW(link.c_str()), INVALID_FILE_ATTRIBUTES);
    } else {
        GTEST_LOG_(INFO) << "no folder links here: the link cases were not run";
    }
}

// An installer that still runs from its folder (here: a copy of this test program, started
// from it, which the system holds open while it runs) keeps the whole folder; it goes once the
// installer has ended.
TEST_F(StagingCleanupOnWindows, AFolderWhoseInstallerStillRunsStays) {
    const auto running = make_staging(L"Halvoran-0.3.1-updater-runs00", 10s);
    wchar_t self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    const auto installer = running / L"installer-copy.exe";
    ASSERT_TRUE(CopyFileW(self, installer.c_str(), FALSE));
    // Lists its tests and waits for its standard input, which nobody writes to.
    std::wstring line = L"\"" + installer.native() + L"\" --gtest_list_tests";
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = read_end;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(installer.c_str(), line.data(), nullptr, nullptr, TRUE,
                               CREATE_SUSPENDED, nullptr, nullptr, &startup, &process));
    remove_stale_updater_dirs(temp_.path(), options_);
    EXPECT_TRUE(fs::exists(installer));
    EXPECT_TRUE(fs::exists(running / L"nested" / L"payload"));
    TerminateProcess(process.hProcess, 0);
    WaitForSingleObject(process.hProcess, 10000);
    for (HANDLE h : {process.hProcess, process.hThread, read_end, write_end}) CloseHandle(h);
    remove_stale_updater_dirs(temp_.path(), options_);
    EXPECT_FALSE(fs::exists(running));
}

TEST_F(StagingCleanupOnWindows, NothingIsRemovedWhileAnInstallHoldsTheFlag) {
    const auto old_dir = make_staging(L"Halvoran-0.3.0-updater-held00", 2h);
    install_held_ = true;
    remove_stale_updater_dirs(temp_.path(), options_);
    EXPECT_TRUE(fs::exists(old_dir / L"installer.exe"));
    install_held_ = false;
    remove_stale_updater_dirs(temp_.path(), options_);
    EXPECT_FALSE(fs::exists(old_dir));
}

}  // namespace
}  // namespace halvoran::updater
