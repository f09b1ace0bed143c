// The root side of a Linux update: what reaches the package tool is a root-only copy of the
// staged package whose signature it checked itself, against the key it was built with, so a
// package that the updater did not verify is never installed, whoever placed it and whenever.
// A stand-in for dpkg records the file it was given and a copy of its bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/posix/deb_installer.h"
#include "updater/linux/package_install.h"
#include "updater/updater_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace halvoran;
using namespace halvoran::updater_test;

class PackageInstall : public ::testing::Test {
  protected:
    void SetUp() override {
        root =
            fs::temp_directory_path() / ("halvoran-package-install-" + std::to_string(::getpid()));
        fs::remove_all(root);
        staging = root / "Halvoran-0.3.0-updater-abcdef";
        fs::create_directories(staging);
        fs::create_directories(root / "private");
        dpkg = root / "dpkg";
        write_file(dpkg, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (root / "dpkg-args").string() +
                             "'\ncat \"$2\" > '" + (root / "dpkg-got").string() +
                             "'\nexit ${DPKG_EXIT:-0}\n");
        ::chmod(dpkg.c_str(), 0755);
        config = dev_config();
        seams.machine_install = [this]() -> std::expected<void, std::string> {
            if (install_refusal) return std::unexpected(*install_refusal);
            return {};
        };
        seams.config_json = config;
        seams.private_root = root / "private";
        seams.dpkg = dpkg;
    }
    void TearDown() override { fs::remove_all(root); }

    void stage(const std::string& package, const std::string& signature) {
        write_file(staging / platform::STAGED_PACKAGE_NAME, package);
        write_file(staging / platform::STAGED_SIGNATURE_NAME, signature);
    }
    bool dpkg_ran() const { return fs::exists(root / "dpkg-args"); }

    fs::path root, staging, dpkg;
    std::string config;
    std::optional<std::string> install_refusal;
    updater::PackageInstallSeams seams;
};

TEST_F(PackageInstall, AVerifiedPackageIsInstalledFromARootOnlyCopyThatIsRemovedAfterwards) {
    const auto package = read_file(fixture("package.bin"));
    stage(package, feed_signature("package.bin.minisig"));
    EXPECT_EQ(updater::install_staged_package(staging, seams), updater::PACKAGE_INSTALLED);
    ASSERT_TRUE(dpkg_ran());
    std::ifstream args(root / "dpkg-args");
    std::string flag, path;
    std::getline(args, flag);
    std::getline(args, path);
    EXPECT_EQ(flag, "--install");
    // Not the staged file: a copy in a fresh folder of the private root, gone once dpkg is done.
    EXPECT_EQ(fs::path(path).parent_path().parent_path(), root / "private");
    EXPECT_FALSE(fs::exists(fs::path(path).parent_path()));
    EXPECT_EQ(read_file(root / "dpkg-got"), package);
    EXPECT_TRUE(fs::is_empty(root / "private"));
}

TEST_F(PackageInstall, NothingIsInstalledThatTheCompiledInKeyDidNotSign) {
    const auto package = read_file(fixture("package.bin"));
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"a tampered package",
         [&] { stage(package + "x", feed_signature("package.bin.minisig")); }},
        {"signed by another key",
         [&] { stage(package, feed_signature("package.bin.second.minisig")); }},
        {"a signature that is not one", [&] { stage(package, "bm90IGEgc2lnbmF0dXJl"); }},
        {"no signature",
         [&] {
             stage(package, "");
             fs::remove(staging / platform::STAGED_SIGNATURE_NAME);
         }},
        {"the staged package is a link to a signed one",
         [&] {
             stage("", feed_signature("package.bin.minisig"));
             fs::remove(staging / platform::STAGED_PACKAGE_NAME);
             fs::create_symlink(fixture("package.bin"), staging / platform::STAGED_PACKAGE_NAME);
         }},
        {"not the per-machine install",
         [&] {
             stage(package, feed_signature("package.bin.minisig"));
             install_refusal = "administrator actions require the per-machine Halvoran install";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        install_refusal.reset();
        c.arrange();
        EXPECT_EQ(updater::install_staged_package(staging, seams), updater::PACKAGE_REFUSED);
        EXPECT_FALSE(dpkg_ran());
        EXPECT_TRUE(fs::is_empty(root / "private"));
    }
}

TEST_F(PackageInstall, AFailedInstallIsReportedAsSuch) {
    stage(read_file(fixture("package.bin")), feed_signature("package.bin.minisig"));
    write_file(dpkg, "#!/bin/sh\necho 'dependency problems' >&2\nexit 1\n");
    EXPECT_EQ(updater::install_staged_package(staging, seams), updater::PACKAGE_INSTALL_FAILED);
    EXPECT_TRUE(fs::is_empty(root / "private"));
}

}  // namespace
