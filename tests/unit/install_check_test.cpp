// The per-machine install check: path containment by the Windows and the POSIX rules, and real
// file-system fixtures for the resolved paths and the ownership of the install and the folders
// above it. The fixtures live in the build tree: the system's temporary folder is writable by
// everyone and so could never hold an acceptable install.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/install_check.h"
#include "platform/elevation.h"

using namespace halvoran;
namespace fs = std::filesystem;
using cli::PathRules;

namespace {

// A fixture folder under the build tree, whose own chain up to "/" belongs to root or to the
// user running the tests.
class InstallFixture {
  public:
    InstallFixture() {
        std::string pattern = (fs::path(HALVORAN_GENERATED_DIR) / "install-check-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
        ::chmod(dir_.c_str(), 0755);
    }
    ~InstallFixture() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const fs::path& dir() const { return dir_; }

    // An installation: the shell and the program side by side in `folder`.
    fs::path install(const fs::path& folder) const {
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0755);
        touch(folder / "halvoran-desktop");
        touch(folder / "halvoran");
        return folder / "halvoran-desktop";
    }
    static void touch(const fs::path& file) {
        std::ofstream(file) << "#!/bin/sh\n";
        ::chmod(file.c_str(), 0755);
    }

    cli::InstallFacts facts(const fs::path& root, const fs::path& executable) const {
        cli::InstallFacts facts;
        facts.install_root = [root]() -> std::expected<fs::path, std::string> { return root; };
        facts.executable = executable;
        facts.owners = {0, static_cast<uint32_t>(::geteuid())};
        facts.rules = PathRules::posix;
        return facts;
    }

  private:
    fs::path dir_;
};

bool chain_is_usable(const fs::path& dir) {
    const std::vector<uint32_t> owners = {0, static_cast<uint32_t>(::geteuid())};
    return platform::check_administrator_owned(fs::canonical(dir), owners).has_value();
}

}  // namespace

TEST(InstallCheck, ContainmentByTheWindowsRules) {
    struct Case {
        std::string path, root;
        bool within;
    };
    const std::vector<Case> cases = {
        {"C:\\Program Files\\Halvoran\\halvoran.exe", "C:\\Program Files", true},
        {"C:\\Program Files", "C:\\Program Files", true},
        {"C:\\Program Files\\x", "C:\\Program Files\\", true},
        {"C:\\Program Files\\x", "C:\\Program Files\\\\//", true},
        {"C:\\Program Files/x", "C:\\Program Files", true},  // either separator after the root
        {"c:\\program files\\HALVORAN\\x", "C:\\PROGRAM FILES", true},
        {"C:\\Program Files (x86)\\Halvoran\\x", "C:\\Program Files", false},
        {"C:\\Program Filesx", "C:\\Program Files", false},
        {"C:\\Program", "C:\\Program Files", false},
        {"D:\\Program Files\\x", "C:\\Program Files", false},
        {"C:\\Users\\me\\AppData\\Local\\Halvoran\\x", "C:\\Program Files", false},
        // Unicode letters fold too.
        {"C:\\PROGRAMME\\ÄRGER\\x", "c:\\programme\\ärger", true},
        {"C:\\ΣΦ\\x", "c:\\σφ", true},
        {"C:\\İ\\x", "c:\\i\u0307", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cli::is_within_directory(c.path, c.root, PathRules::windows), c.within)
            << c.path << " in " << c.root;
}

TEST(InstallCheck, ContainmentByThePosixRules) {
    struct Case {
        std::string path, root;
        bool within;
    };
    const std::vector<Case> cases = {
        {"/opt/halvoran/halvoran-desktop", "/opt/halvoran", true},
        {"/opt/halvoran", "/opt/halvoran/", true},
        {"/opt/halvoran/x", "/opt/halvoran//", true},
        {"/anything", "/", true},
        {"/opt/Halvoran/x", "/opt/halvoran", false},   // case is part of the name
        {"/opt/halvoran\\x", "/opt/halvoran", false},  // so is a backslash
        {"/opt/halvoran-old/x", "/opt/halvoran", false},
        {"/opt", "/opt/halvoran", false},
        {"/home/me/halvoran/halvoran-desktop", "/opt/halvoran", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cli::is_within_directory(c.path, c.root, PathRules::posix), c.within)
            << c.path << " in " << c.root;
}

TEST(InstallCheck, AcceptsTheInstallUnderTheRoot) {
    InstallFixture fixture;
    ASSERT_TRUE(chain_is_usable(fixture.dir())) << "the build tree is writable by others";
    const auto root = fixture.dir() / "opt";
    const auto exe = fixture.install(root / "halvoran");
    // The root as configured may end in a separator and need resolving.
    auto install = cli::check_machine_install(fixture.facts(fixture.dir() / "opt/./", exe));
    ASSERT_TRUE(install) << install.error();
    EXPECT_EQ(install->exe, fs::canonical(exe));
    EXPECT_EQ(install->sidecar, fs::canonical(root / "halvoran" / "halvoran"));
}

TEST(InstallCheck, RefusesWhatIsNotTheRootOwnedInstall) {
    InstallFixture fixture;
    ASSERT_TRUE(chain_is_usable(fixture.dir())) << "the build tree is writable by others";
    const auto root = fixture.dir() / "opt";
    fs::create_directories(root);
    const std::string reinstall(cli::MACHINE_INSTALL_REQUIRED_TEXT);

    // A user folder, outside the root.
    auto user_exe = fixture.install(fixture.dir() / "home" / "me" / "halvoran");
    EXPECT_EQ(cli::check_machine_install(fixture.facts(root, user_exe)).error(), reinstall);

    // The program is a link that resolves to another folder.
    auto exe = fixture.install(root / "halvoran");
    fs::remove(root / "halvoran" / "halvoran");
    fixture.install(root / "elsewhere");
    fs::create_symlink(root / "elsewhere" / "halvoran", root / "halvoran" / "halvoran");
    EXPECT_EQ(cli::check_machine_install(fixture.facts(root, exe)).error(), reinstall);

    // A link out of the root entirely.
    fs::remove(root / "halvoran" / "halvoran");
    fs::create_symlink(user_exe.parent_path() / "halvoran", root / "halvoran" / "halvoran");
    EXPECT_EQ(cli::check_machine_install(fixture.facts(root, exe)).error(), reinstall);

    // No program at all.
    fs::remove(root / "halvoran" / "halvoran");
    EXPECT_EQ(cli::check_machine_install(fixture.facts(root, exe)).error(),
              "sidecar not found at " + (root / "halvoran" / "halvoran").string());

    // A root that does not exist: nothing was installed there.
    EXPECT_EQ(cli::check_machine_install(fixture.facts(fixture.dir() / "absent", exe)).error(),
              reinstall);

    // The executable itself cannot be resolved.
    EXPECT_EQ(
        cli::check_machine_install(fixture.facts(root, root / "gone" / "halvoran-desktop")).error(),
        "cannot resolve the desktop executable: No such file or directory");
}

TEST(InstallCheck, RefusesAChainThatOthersCanChange) {
    InstallFixture fixture;
    ASSERT_TRUE(chain_is_usable(fixture.dir())) << "the build tree is writable by others";
    const auto root = fixture.dir() / "opt";
    const auto exe = fixture.install(root / "shared" / "halvoran");
    const std::vector<uint32_t> owners = {0, static_cast<uint32_t>(::geteuid())};
    ASSERT_TRUE(cli::check_machine_install(fixture.facts(root, exe)));

    // A group-writable folder between the root and the files.
    ::chmod((root / "shared").c_str(), 0775);
    EXPECT_EQ(cli::check_machine_install(fixture.facts(root, exe)).error(),
              cli::MACHINE_INSTALL_REQUIRED_TEXT);
    EXPECT_EQ(
        platform::check_administrator_owned(fs::canonical(exe), owners).error(),
        fs::canonical(root / "shared").string() + " can be changed by its group or by others");
    ::chmod((root / "shared").c_str(), 0755);

    // The program writable by others.
    ::chmod((root / "shared" / "halvoran" / "halvoran").c_str(), 0757);
    EXPECT_FALSE(cli::check_machine_install(fixture.facts(root, exe)));
    ::chmod((root / "shared" / "halvoran" / "halvoran").c_str(), 0755);
    ASSERT_TRUE(cli::check_machine_install(fixture.facts(root, exe)));

    // Owned by a user the check does not accept.
    std::vector<uint32_t> root_only = {0};
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown((root / "shared").c_str(), 65534, 65534), 0);
    }
    auto refused = platform::check_administrator_owned(fs::canonical(exe), root_only);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find(" belongs to user "), std::string::npos) << refused.error();
}
