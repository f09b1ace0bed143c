// The Windows side of the shell's own files: capped reads of files on disk only, private
// directories, and the atomic write.
#include <gtest/gtest.h>

#include <fstream>

#include "core/atomic_write.h"
#include "core/regular_file.h"
#include "win32_test_support.h"

namespace halvoran::core {
namespace {

namespace fs = std::filesystem;
using win32_testing::read_file;
using win32_testing::TempDir;

void write(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(WindowsFiles, ReadsOnlyFilesOnDiskUpToTheCap) {
    TempDir dir;
    write(dir.path() / "ten", "0123456789");
    fs::create_directory(dir.path() / "folder");
    EXPECT_EQ(read_regular_file(dir.path() / "ten", 10), "0123456789");
    EXPECT_EQ(read_regular_file(dir.path() / "ten", 9).error(), FILE_TOO_LARGE);
    // A folder, and a device name that every folder answers to.
    for (const char* name : {"folder", "NUL"}) {
        auto read = read_regular_file(dir.path() / name, 1024);
        ASSERT_FALSE(read) << name;
        EXPECT_EQ(read.error(), NOT_A_REGULAR_FILE) << name;
    }
    EXPECT_FALSE(read_regular_file(dir.path() / "CON", 1024));
    auto missing = read_regular_file(dir.path() / "missing", 1024);
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().empty());
}

TEST(WindowsFiles, PrivateDirectoriesAreMadeWholeOrRefused) {
    TempDir dir;
    const auto deep = dir.path() / "a" / "b" / "c";
    ASSERT_TRUE(create_private_directories(deep));
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(create_private_directories(deep));  // already there
    write(dir.path() / "file", "");
    EXPECT_FALSE(create_private_directories(dir.path() / "file" / "below"));
    EXPECT_FALSE(fs::exists(dir.path() / "file" / "below"));
}

TEST(WindowsFiles, AtomicWriteReplacesTheTargetAndLeavesNoTemporaryFile) {
    TempDir dir;
    const auto target = dir.path() / "state" / "desktop-preferences.json";
    ASSERT_TRUE(write_file_atomically(target, "first"));
    EXPECT_EQ(read_file(target), "first");
    // A leftover temporary file of this process is truncated, not appended to.
    write(temporary_path_for(target), std::string(100, 'x'));
    ASSERT_TRUE(write_file_atomically(target, "second"));
    EXPECT_EQ(read_file(target), "second");
    EXPECT_FALSE(fs::exists(temporary_path_for(target)));

    ASSERT_TRUE(rename_file(target, dir.path() / "moved"));
    EXPECT_EQ(read_file(dir.path() / "moved"), "second");
    EXPECT_FALSE(rename_file(target, dir.path() / "again"));
}

}  // namespace
}  // namespace halvoran::core
