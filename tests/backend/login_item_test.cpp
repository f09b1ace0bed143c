// The Linux login item end to end: the XDG autostart entry written by the shell and read back
// with the desktop's own key-file reader, and which entries at its path count as the shell's.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "backend/standin_support.h"
#include "cli/login_item.h"
#include "platform/gtk/gtk_autostart_entry.h"
#include "platform/posix/xdg_autostart.h"

using namespace halvoran;
using standin_test::TempDir;
namespace fs = std::filesystem;

namespace {

const fs::path SHELL = "/opt/halvoran/halvoran-desktop";

struct LoginItemFixture {
    TempDir dir;
    fs::path entry = dir.path() / "autostart" / "com.halvoran.desktop.desktop";
    platform::posix::XdgLoginItem service{"Halvoran", "--halvoran-background",
                                          [this] { return entry; }, [] { return SHELL; },
                                          platform::gtk::read_autostart_entry};
};

TEST(LinuxLoginItem, EnablingWritesOneEntryAndDisablingRemovesIt) {
    LoginItemFixture item;
    auto off = cli::query_login_item(item.service);
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->enabled);
    for (int i = 0; i < 2; ++i) {
        auto on = cli::set_launch_at_login(item.service, true);
        ASSERT_TRUE(on) << on.error();
        EXPECT_TRUE(on->enabled);
    }
    const auto text = standin_test::read_text(item.entry);
    EXPECT_NE(text.find("\nExec=\"/opt/halvoran/halvoran-desktop\" --halvoran-background\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nTryExec=/opt/halvoran/halvoran-desktop\n"), std::string::npos) << text;
    EXPECT_EQ(std::distance(fs::directory_iterator(item.entry.parent_path()), {}), 1);
    auto disabled = cli::set_launch_at_login(item.service, false);
    ASSERT_TRUE(disabled);
    EXPECT_FALSE(disabled->enabled);
    EXPECT_FALSE(fs::exists(item.entry));
    // Disabling again is not an error.
    EXPECT_TRUE(cli::set_launch_at_login(item.service, false));
}

// Only an entry of the shell's own counts as enabled: anything else found under its file name
// (a link, another program's entry, one switched off in any spelling the format allows) does not.
TEST(LinuxLoginItem, OnlyAFileThatStartsThisShellInTheBackgroundCountsAsEnabled) {
    const std::string ours =
        "[Desktop Entry]\nType=Application\nName=Halvoran\n"
        "Exec=\"/opt/halvoran/halvoran-desktop\" --halvoran-background\n";
    struct Case {
        const char* what;
        std::string text;
        bool enabled;
    };
    const Case cases[] = {
        {"ours", ours, true},
        {"ours, unquoted and spaced",
         "[Desktop Entry]\nExec = /opt/halvoran/halvoran-desktop --halvoran-background\n", true},
        {"another program", "[Desktop Entry]\nExec=/usr/bin/other --halvoran-background\n", false},
        {"ours without the launch argument",
         "[Desktop Entry]\nExec=\"/opt/halvoran/halvoran-desktop\"\n", false},
        {"hidden with spaces", ours + "Hidden = true\n", false},
        {"hidden", ours + "Hidden=true\n", false},
        {"switched off with spaces", ours + "X-GNOME-Autostart-enabled = false\n", false},
        {"switched off, CR LF lines",
         "[Desktop Entry]\r\nExec=\"/opt/halvoran/halvoran-desktop\" "
         "--halvoran-background\r\nX-GNOME-Autostart-enabled=false\r\n",
         false},
        {"hidden in another group", ours + "[Desktop Action a]\nHidden=true\n", true},
        {"no Exec line", "[Desktop Entry]\nName=Halvoran\n", false},
        {"not a key file", "halvoran-desktop --halvoran-background\n", false},
    };
    for (const auto& c : cases) {
        LoginItemFixture item;
        fs::create_directories(item.entry.parent_path());
        std::ofstream(item.entry, std::ios::binary) << c.text;
        const auto enabled = item.service.is_enabled();
        ASSERT_TRUE(enabled) << c.what << ": " << enabled.error();
        EXPECT_EQ(*enabled, c.enabled) << c.what;
    }

    // Not a file of its own: a link to some readable file, even to a copy of the shell's own
    // entry, and a folder.
    LoginItemFixture item;
    fs::create_directories(item.entry.parent_path());
    const auto copy = item.dir.path() / "copy.desktop";
    std::ofstream(copy) << ours;
    for (const fs::path& target : {fs::path("/etc/hostname"), copy}) {
        fs::remove(item.entry);
        fs::create_symlink(target, item.entry);
        const auto enabled = item.service.is_enabled();
        ASSERT_TRUE(enabled) << target << ": " << enabled.error();
        EXPECT_FALSE(*enabled) << target;
    }
    fs::remove(item.entry);
    fs::create_directory(item.entry);
    const auto folder = item.service.is_enabled();
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_FALSE(*folder);
    // Enabling replaces what was there with the shell's own entry.
    fs::remove(item.entry);
    fs::create_symlink("/etc/hostname", item.entry);
    auto on = cli::set_launch_at_login(item.service, true);
    ASSERT_TRUE(on) << on.error();
    EXPECT_TRUE(on->enabled);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(item.entry)));
}

// What the writer quotes the reader takes apart again, whatever the path holds; TryExec names
// the program that Exec starts.
TEST(LinuxLoginItem, TheWrittenEntryReadsBackAsThisShellForAnyPath) {
    for (const fs::path& shell :
         {fs::path("/opt/Hal Voran/halvoran-desktop"), fs::path("/tmp/a\"b/x"),
          fs::path("/tmp/$HOME/`x`"), fs::path("/tmp/back\\slash/x"), fs::path("/tmp/100%/x"),
          fs::path("/tmp/it's/x"), fs::path("/tmp/ends in a space /x "),
          fs::path("/tmp/\\s;=#[x]/x")}) {
        const auto text =
            platform::posix::autostart_entry_text(shell, "Halvoran", "--halvoran-background");
        ASSERT_TRUE(text) << shell;
        const auto entry = platform::gtk::read_autostart_entry(*text);
        ASSERT_TRUE(entry) << *text;
        EXPECT_TRUE(
            platform::posix::autostart_entry_is_ours(*entry, shell, "--halvoran-background"))
            << *text;
        EXPECT_EQ(entry->try_exec, shell.string()) << *text;
        EXPECT_FALSE(entry->hidden);
        EXPECT_TRUE(entry->autostart_enabled);
    }
    // A value that is no boolean reads as the key's default; an Exec line that cannot be split is
    // no entry.
    const auto odd = platform::gtk::read_autostart_entry(
        "[Desktop Entry]\nExec=x\nHidden=yes\nX-GNOME-Autostart-enabled=maybe\n");
    ASSERT_TRUE(odd);
    EXPECT_FALSE(odd->hidden);
    EXPECT_TRUE(odd->autostart_enabled);
    EXPECT_FALSE(platform::gtk::read_autostart_entry("[Desktop Entry]\nExec=\"/opt/x\n"));
    EXPECT_FALSE(platform::gtk::read_autostart_entry("[Other]\nExec=/opt/x\n"));
}

}  // namespace
