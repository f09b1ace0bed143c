// The start-up clean-up on real directories: which partial downloads and staging directories go
// and which stay, links that must not be followed, other users' directories and a running
// install that holds the flag.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#else
#include <windows.h>
#endif

#include <chrono>
#include <filesystem>

#include "test_support.h"
#include "updater/install_guard.h"
#include "updater/startup_cleanup.h"

namespace halvoran::updater {
namespace {

namespace fs = std::filesystem;
using halvoran::testing::TempDir;
using halvoran::testing::write_text;
using namespace std::chrono_literals;

// fs::last_write_time, and on Windows for a folder too, which the C runtime's call there cannot.
void set_last_write_time(const fs::path& path, fs::file_time_type at) {
#ifdef _WIN32
    if (fs::is_directory(path)) {
        const auto since = std::chrono::file_clock::to_sys(at).time_since_epoch();
        const auto ticks = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100 +
            116444736000000000ll);  // 100 ns steps since 1601
        const FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
        HANDLE folder = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        ASSERT_NE(folder, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(SetFileTime(folder, nullptr, nullptr, &time));
        CloseHandle(folder);
        return;
    }
#endif
    fs::last_write_time(path, at);
}

TEST(PartialDownloadPruning, DeletesOnlyPartFilesOlderThanSevenDays) {
    TempDir tmp;
    // Whole seconds: the Windows C runtime keeps file times to the second.
    const auto now = std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now());
    struct Case {
        const char* name;
        fs::file_time_type written;
        bool dir;
        bool stays;
    } cases[] = {
        {"desktop-0.3.0-old.part", now - 604801s, false, false},
        {"desktop-0.3.0-week.part", now - 604800s, false, true},
        {"desktop-0.3.0-future.part", now + 3600s, false, true},
        {"desktop-0.3.0-caps.PART", now - 900000s, false, true},
        {"desktop-0.3.0.part.bak", now - 900000s, false, true},
        {".part", now - 900000s, false, true},
        {"desktop-dir.part", now - 900000s, true, true},
        {"fresh.part", now - 60s, false, true},
    };
    for (const auto& c : cases) {
        const auto path = tmp.path() / c.name;
        if (c.dir) {
            fs::create_directory(path);
        } else {
            write_text(path, "bytes");
        }
        set_last_write_time(path, c.written);
    }
    prune_stale_partial_downloads(tmp.path(), now);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(tmp.path() / c.name), c.stays) << c.name;
}

TEST(PartialDownloadPruning, AMissingCacheIsLeftMissing) {
    TempDir tmp;
    prune_stale_partial_downloads(tmp.path() / "updates", fs::file_time_type::clock::now());
    EXPECT_FALSE(fs::exists(tmp.path() / "updates"));
}

TEST(StagingNames, FollowTheUpdaterRule) {
    EXPECT_TRUE(is_updater_staging_name("Halvoran-0.3.0-updater-a1B2c3"));
    EXPECT_TRUE(is_updater_staging_name("Halvoran--updater-"));
    EXPECT_FALSE(is_updater_staging_name("halvoran-0.3.0-updater-a1B2c3"));
    EXPECT_FALSE(is_updater_staging_name("Halvoran-0.3.0-installer"));
    EXPECT_FALSE(is_updater_staging_name("Halvoran-"));
    EXPECT_TRUE(is_updater_staging_name("Halvoran-\xff-updater-abcdef"));
}

// The staging walk on POSIX: owners, modes and symbolic links (the Windows walk has its own
// tests in tests/win32).
#ifndef _WIN32
class StagingCleanupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        staging = tmp.path() / "updater-staging";
        fs::create_directory(staging);
        ::chmod(staging.c_str(), 0700);
        outside = tmp.path() / "outside";
        fs::create_directory(outside);
        write_text(outside / "keep.txt", "not the updater's");
        options.now_unix = static_cast<uint64_t>(::time(nullptr));
        options.owner = ::geteuid();
        options.install_running = [this] { return install_held; };
    }

    // A staging directory with an installer inside and a link out of the folder.
    fs::path make_staging(const std::string& name, std::chrono::seconds age) {
        const auto dir = staging / name;
        fs::create_directories(dir / "nested");
        write_text(dir / "installer.exe", "MZ");
        write_text(dir / "nested" / "payload", "data");
        fs::create_directory_symlink(outside, dir / "nested" / "escape");
        set_age(dir, age);
        return dir;
    }

    static void set_age(const fs::path& path, std::chrono::seconds age) {
        const time_t when = ::time(nullptr) - static_cast<time_t>(age.count());
        struct timespec times[2] = {{when, 0}, {when, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }

    void expect_outside_intact() { EXPECT_TRUE(fs::exists(outside / "keep.txt")); }

    TempDir tmp;
    fs::path staging;
    fs::path outside;
    bool install_held = false;
    StagingCleanup options;
};

TEST_F(StagingCleanupTest, RemovesStagingDirectoriesWithoutFollowingLinks) {
    const auto old_dir = make_staging("Halvoran-0.3.0-updater-Ab12Cd", 2h);
    // The folder of the update that has just been installed goes as well: nothing holds it.
    const auto young_dir = make_staging("Halvoran-0.3.1-updater-Xy98Zw", 10s);
    const auto lower = make_staging("halvoran-0.3.0-updater-Ab12Cd", 2h);
    const auto installer = make_staging("Halvoran-0.3.0-installer", 2h);
    write_text(staging / "Halvoran-0.3.0-updater-file00", "a file of a staging name");
    fs::create_directory_symlink(outside, staging / "Halvoran-0.3.0-updater-link00");
    set_age(staging / "Halvoran-0.3.0-updater-link00", 2h);

    remove_stale_updater_dirs(staging, options);

    EXPECT_FALSE(fs::exists(fs::symlink_status(old_dir)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(young_dir)));
    EXPECT_TRUE(fs::exists(lower));
    EXPECT_TRUE(fs::exists(installer));
    EXPECT_TRUE(fs::exists(staging / "Halvoran-0.3.0-updater-file00"));
    EXPECT_TRUE(fs::is_symlink(staging / "Halvoran-0.3.0-updater-link00"));
    expect_outside_intact();
}

// An installer process that still works from its folder (the root side may be reading the
// package) holds it; the folder goes at the first start after it let go. A folder whose package
// the user was told to install by hand stays a day.
TEST_F(StagingCleanupTest, AFolderAnInstallerHoldsOrTheUserWasToldOfStays) {
    const auto held = make_staging("Halvoran-0.3.1-updater-held00", 10s);
    const auto kept = make_staging("Halvoran-0.3.1-updater-kept00", 10s);
    const auto kept_long_ago = make_staging("Halvoran-0.3.0-updater-kept01", 10s);
    ASSERT_TRUE(platform::keep_staging_directory(kept));
    ASSERT_TRUE(platform::keep_staging_directory(kept_long_ago));
    set_age(kept_long_ago / std::string(UPDATER_STAGING_KEPT_MARKER), 25h);
    // The installer process: another process that holds the folder until it is ended.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t installer = ::fork();
    if (installer == 0) {
        auto hold = platform::hold_staging_directory(held);
        (void)!::write(ready[1], hold ? "1" : "0", 1);
        for (;;) ::pause();
    }
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ASSERT_EQ(answer, '1');

    remove_stale_updater_dirs(staging, options);
    EXPECT_TRUE(fs::exists(held / "installer.exe"));
    EXPECT_TRUE(fs::exists(kept / "installer.exe"));
    EXPECT_FALSE(fs::exists(kept_long_ago));

    ::kill(installer, SIGKILL);
    ::waitpid(installer, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    remove_stale_updater_dirs(staging, options);
    EXPECT_FALSE(fs::exists(held));
    EXPECT_TRUE(fs::exists(kept / "installer.exe"));
}

TEST_F(StagingCleanupTest, NothingIsRemovedWhileAnInstallHoldsTheFlag) {
    const auto old_dir = make_staging("Halvoran-0.3.0-updater-Ab12Cd", 2h);
    ASSERT_TRUE(try_begin_install());
    options.install_running = install_in_progress;
    remove_stale_updater_dirs(staging, options);
    end_install();
    EXPECT_TRUE(fs::exists(old_dir / "installer.exe"));
    remove_stale_updater_dirs(staging, options);
    EXPECT_FALSE(fs::exists(old_dir));
}

TEST_F(StagingCleanupTest, AnInstallStartingMidPassStopsTheRest) {
    make_staging("Halvoran-0.3.0-updater-aaaaaa", 2h);
    make_staging("Halvoran-0.3.0-updater-bbbbbb", 2h);
    int asked = 0;
    // The pass asks once up front and once per removal: the second removal sees the install.
    options.install_running = [&] { return ++asked > 2; };
    remove_stale_updater_dirs(staging, options);
    int left = 0;
    for (const auto& entry : fs::directory_iterator(staging)) left += entry.is_directory() ? 1 : 0;
    EXPECT_EQ(left, 1);
}

TEST_F(StagingCleanupTest, AFolderOthersMayWriteToIsNotTouched) {
    const auto old_dir = make_staging("Halvoran-0.3.0-updater-Ab12Cd", 2h);
    ::chmod(staging.c_str(), 0777);
    remove_stale_updater_dirs(staging, options);
    EXPECT_TRUE(fs::exists(old_dir));
    ::chmod(staging.c_str(), 0700);
}

TEST_F(StagingCleanupTest, AFolderThatIsALinkIsNotTouched) {
    const auto old_dir = make_staging("Halvoran-0.3.0-updater-Ab12Cd", 2h);
    const auto link = tmp.path() / "staging-link";
    fs::create_directory_symlink(staging, link);
    remove_stale_updater_dirs(link, options);
    EXPECT_TRUE(fs::exists(old_dir));
}

TEST_F(StagingCleanupTest, ADirectoryOfAnotherUserStays) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to nobody needs root";
    const auto theirs = make_staging("Halvoran-0.3.0-updater-nobody", 2h);
    ASSERT_EQ(::lchown(theirs.c_str(), 65534, 65534), 0);
    const auto ours = make_staging("Halvoran-0.3.0-updater-ours00", 2h);
    remove_stale_updater_dirs(staging, options);
    EXPECT_TRUE(fs::exists(theirs / "installer.exe"));
    EXPECT_FALSE(fs::exists(ours));
}
#endif

}  // namespace
}  // namespace halvoran::updater
