// The AppImage self-update on real files: the image is replaced whole and stays executable, the
// successor is the image with the shell's own arguments, and every refusal leaves the old image
// and no staged file behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/posix/appimage_installer.h"
#include "test_support.h"

namespace halvoran::platform {
namespace {

namespace fs = std::filesystem;
using halvoran::testing::read_text;
using halvoran::testing::TempDir;
using halvoran::testing::write_text;

// One attempted start. The program's content is read during the start call itself, so a start that
// came before the replacement would show the old script here.
struct Started {
    std::string program;
    std::vector<std::string> args;
    std::string content_at_start;
};

class AppImageInstallerTest : public ::testing::Test {
  protected:
    // Gives each test a fresh executable image as the folder's single entry, which is what makes a
    // count of 1 mean that nothing was left behind.
    void SetUp() override {
        image = tmp.path() / "Halvoran-x86_64.AppImage";
        write_text(image, "#!/bin/sh\necho old\n");
        ::chmod(image.c_str(), 0755);
    }

    // Builds an installer whose environment lookup and process start are both replaced. The lookup
    // owns a copy of `env`, but the starter holds `this`, so the installer must not outlive the
    // fixture.
    AppImageInstaller installer(std::optional<std::string> env) {
        return AppImageInstaller(
            [env] { return env; },
            [this](const std::string& program,
                   const std::vector<std::string>& args) -> std::expected<void, std::string> {
                // Recorded before the refusal is decided, so `started` counts attempts, including
                // failed ones. `refuse_start` is read at call time and may be set before or after
                // the installer is built.
                started.push_back({program, args, read_text(program)});
                if (refuse_start) return std::unexpected("Exec format error");
                return {};
            });
    }

    size_t entries() const {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++n;
        return n;
    }

    TempDir tmp;
    fs::path image;
    std::vector<Started> started;
    bool refuse_start = false;
    // The requests hold spans made over this string's bytes, so it is a fixture member that
    // outlives them. Its text differs from the old image by one word, which is enough to tell the
    // two apart.
    const std::string package = "#!/bin/sh\necho new\n";
};

TEST_F(AppImageInstallerTest, ReplacesTheImageAndStartsItWithTheShellsArguments) {
    auto subject = installer(image.string());
    ASSERT_TRUE(subject.check_installable());
    InstallRequest request{
        std::span(reinterpret_cast<const uint8_t*>(package.data()), package.size()),
        {"--halvoran-background"},
        {},
        true};
    auto outcome = subject.install(request);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, InstallHandover::process_ends);
    EXPECT_EQ(read_text(image), package);
    struct stat info {};
    ASSERT_EQ(::stat(image.c_str(), &info), 0);
    // `st_mode` also holds the file type: a regular file with these permissions reads 0100755, and
    // the mask leaves 0755.
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].program, image.string());
    EXPECT_EQ(started[0].args, std::vector<std::string>{"--halvoran-background"});
    EXPECT_EQ(started[0].content_at_start, package);  // the new image, complete, before it starts
    EXPECT_EQ(entries(), 1u);                         // no staged file left beside it
}

TEST_F(AppImageInstallerTest, AShellNotStartedFromAnImageIsRefused) {
    fs::create_directory(tmp.path() / "dir.AppImage");
    // This link points at the valid image, so its refusal shows that the link itself is judged and
    // not the file behind it.
    fs::create_symlink(image, tmp.path() / "link.AppImage");
    // In order: unset, empty, relative, missing, a directory and a link. Each must be refused by
    // the check and again by `install`, so a caller that ignores the check still changes nothing.
    for (const std::optional<std::string>& env :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("relative.AppImage"),
          std::optional<std::string>((tmp.path() / "missing.AppImage").string()),
          std::optional<std::string>((tmp.path() / "dir.AppImage").string()),
          std::optional<std::string>((tmp.path() / "link.AppImage").string())}) {
        auto subject = installer(env);
        EXPECT_EQ(subject.check_installable().error(), NOT_AN_APPIMAGE) << env.value_or("<unset>");
        InstallRequest request{
            std::span(reinterpret_cast<const uint8_t*>(package.data()), package.size()),
            {},
            {},
            false};
        EXPECT_FALSE(subject.install(request));
    }
    EXPECT_TRUE(started.empty());
    EXPECT_EQ(read_text(image), "#!/bin/sh\necho old\n");
}

TEST_F(AppImageInstallerTest, ASuccessorThatCannotStartIsAnError) {
    refuse_start = true;
    auto subject = installer(image.string());
    InstallRequest request{
        std::span(reinterpret_cast<const uint8_t*>(package.data()), package.size()), {}, {}, false};
    // The message joins a fixed prefix to the text returned by the starter, so the system's reason
    // reaches the caller unchanged.
    auto outcome = subject.install(request);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "the new image could not be started: Exec format error");
}

TEST_F(AppImageInstallerTest, AnUnwritableFolderLeavesTheOldImage) {
    // Permission bits do not stop root, so the install would succeed and the test would fail for a
    // reason unrelated to the installer.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    ::chmod(tmp.path().c_str(), 0500);
    auto subject = installer(image.string());
    InstallRequest request{
        std::span(reinterpret_cast<const uint8_t*>(package.data()), package.size()), {}, {}, false};
    // An ASSERT here would return before the folder's permissions are restored on the next line,
    // leaving a folder whose entries an ordinary user cannot remove.
    EXPECT_FALSE(subject.install(request));
    ::chmod(tmp.path().c_str(), 0700);
    // The old content must still be whole and no start attempted: a failed replacement ends the
    // install before the successor's turn.
    EXPECT_EQ(read_text(image), "#!/bin/sh\necho old\n");
    EXPECT_TRUE(started.empty());
}

}  // namespace
}  // namespace halvoran::platform
