// The per-user directories from the known folders, and the facts about the running process.
#include "platform/win32/paths.h"

#include <windows.h>
// After windows.h, which they need.
#include <knownfolders.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/child_process.h"
#include "platform/process_info.h"
#include "platform/thread.h"
#include "win32_test_support.h"

namespace halvoran::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WindowsPaths, DirectoriesFollowTheirKnownFolders) {
    struct Case {
        std::optional<fs::path> roaming, local;
        std::optional<fs::path> config, cache, logs;
    };
    const fs::path roaming = L"C:\\Users\\Zo\u00eb\\AppData\\Roaming";
    const fs::path local = L"D:\\Profiles\\zoe\\AppData\\Local";
    const Case cases[] = {
        {roaming, local, roaming / "com.halvoran.desktop", local / "com.halvoran.desktop",
         local / "com.halvoran.desktop" / "logs"},
        // A folder that cannot be resolved leaves only its own directories out.
        {std::nullopt, local, std::nullopt, local / "com.halvoran.desktop",
         local / "com.halvoran.desktop" / "logs"},
        {roaming, std::nullopt, roaming / "com.halvoran.desktop", std::nullopt, std::nullopt},
        // Neither a relative nor an empty answer is a folder.
        {fs::path("AppData\\Roaming"), fs::path(), std::nullopt, std::nullopt, std::nullopt},
        {fs::path("\\AppData\\Roaming"), fs::path("C:AppData"), std::nullopt, std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        const auto dirs = win32::known_folder_directories(c.roaming, c.local);
        EXPECT_EQ(dirs.config, c.config);
        EXPECT_EQ(dirs.cache, c.cache);
        EXPECT_EQ(dirs.logs, c.logs);
    }
}

fs::path resolved(REFKNOWNFOLDERID id) {
    PWSTR text = nullptr;
    EXPECT_EQ(SHGetKnownFolderPath(id, 0, nullptr, &text), S_OK);
    fs::path path = text ? fs::path(text) : fs::path();
    CoTaskMemFree(text);
    return path;
}

TEST(WindowsPaths, KnownFoldersResolveToAbsoluteDirectories) {
    const auto dirs = app_directories();
    ASSERT_TRUE(dirs.config && dirs.cache && dirs.logs);
    for (const auto& dir : {*dirs.config, *dirs.cache, *dirs.logs})
        EXPECT_TRUE(dir.is_absolute()) << dir;
    EXPECT_EQ(*dirs.config, resolved(FOLDERID_RoamingAppData) / "com.halvoran.desktop");
    EXPECT_EQ(*dirs.cache, resolved(FOLDERID_LocalAppData) / "com.halvoran.desktop");
    EXPECT_EQ(*dirs.logs, *dirs.cache / "logs");
    EXPECT_NE(dirs.config, dirs.cache);
    EXPECT_EQ(app_config_dir(), dirs.config);
    EXPECT_EQ(app_cache_dir(), dirs.cache);
    EXPECT_EQ(app_log_dir(), dirs.logs);
}

TEST(WindowsProcessInfo, ExecutableAndIdAreThisProcesss) {
    const auto exe = executable_path();
    EXPECT_TRUE(exe.is_absolute());
    EXPECT_EQ(exe.filename(), "windows_tests.exe");
    EXPECT_TRUE(fs::is_regular_file(exe));
    EXPECT_EQ(process_id(), static_cast<long>(GetCurrentProcessId()));
    const auto args = command_line();
    ASSERT_FALSE(args.empty());
    EXPECT_NE(args[0].find("windows_tests"), std::string::npos);
}

// The relaunch helper waits for the shell that started it by its id and creation time: an id
// given again to a later process must not hold the wait, and the shell's own end must end it.
TEST(WindowsProcessInfo, TheWaitIsForTheNamedProcessAndNoOther) {
    win32_testing::TempDir dir;
    const auto alive = dir.path() / "alive";
    const auto reused = dir.path() / "reused";
    const auto ended = dir.path() / "ended";
    const auto tool = win32_testing::tool_path("child_actions");
    const auto self = own_process_identity();
    ASSERT_TRUE(self);
    EXPECT_EQ(self->pid, static_cast<long>(GetCurrentProcessId()));
    const auto wait_for = [&](uint64_t started, const std::string& ms, const fs::path& path) {
        auto waited =
            run_child(ChildSpec{.program = tool,
                                .args = {"wait-process", std::to_string(self->pid),
                                         std::to_string(started), ms, win32_testing::utf8(path)}});
        ASSERT_TRUE(waited) << waited.error().message;
    };
    // This process waits for the child, so it is still running when the bound passes.
    wait_for(self->started, "200", alive);
    EXPECT_EQ(win32_testing::read_file(alive), "running");
    // Its id with another creation time names a process that is gone.
    wait_for(self->started + 1, "20000", reused);
    EXPECT_EQ(win32_testing::read_file(reused), "ended");

    // A child hands over to a grandchild that waits for it, and ends at once.
    auto started = run_child(
        ChildSpec{.program = tool, .args = {"hand-over", "20000", win32_testing::utf8(ended)}});
    ASSERT_TRUE(started) << started.error().message;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (win32_testing::read_file(ended).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(win32_testing::read_file(ended), "ended");
}

TEST(WindowsThread, BodyRunsWithTheStackItAskedFor) {
    constexpr size_t EIGHT_MIB = 8 * 1024 * 1024;
    ULONG_PTR low = 0, high = 0;
    bool ran = false;
    auto result = run_thread_with_stack("context", EIGHT_MIB, [&] {
        GetCurrentThreadStackLimits(&low, &high);
        ran = true;
    });
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(ran);
    EXPECT_GE(high - low, EIGHT_MIB);
}

}  // namespace
}  // namespace halvoran::platform
