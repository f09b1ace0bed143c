// The Linux login item end to end: the XDG autostart entry written by the shell and read back
// with the desktop's own key-file reader, and which entries at its path count as the shell's.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/standin_support.h"
#include "cli/login_item.h"
#include "platform/gtk/gtk_autostart_entry.h"
#include "platform/posix/xdg_autostart.h"

using namespace halvoran;
using standin_test::TempDir;
namespace fs = std::filesystem;

namespace {

const fs::path INSTALLED_SHELL = "/opt/halvoran/halvoran-desktop";

struct LoginItemFixture {
    TempDir dir;
    fs::path entry = dir.path() / "autostart" / "com.halvoran.desktop.desktop";
    platform::posix::XdgLoginItem service{"Halvoran", "--halvoran-background",
                                          [this] { return entry; }, [] { return INSTALLED_SHELL; },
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
          fs::path("/tmp/$HOME/`x`"), fs::path("/tmp/it's/x"), fs::path("/tmp/ends in a space /x "),
          fs::path("/tmp/s;=#[x]/x"), fs::path("/tmp/tab\tline\nfeed\rreturn/x\t"),
          fs::path("/home/\u5F20\u4E09/apps/halvoran-desktop")}) {
        const auto text =
            platform::posix::autostart_entry_text(shell, "Halvoran", "--halvoran-background");
        ASSERT_TRUE(text) << shell << ": " << text.error();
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

// Whether GLib's reading of an entry starts `program`: its Exec line split as its launcher
// splits it (g_app_info_get_executable cannot tell: GLib 2.74 gives the line's first word as
// written, quotes included and cut at the first space).
bool glib_names(GDesktopAppInfo* info, const fs::path& program) {
    const char* line = g_app_info_get_commandline(G_APP_INFO(info));
    gchar** argv = nullptr;
    gint argc = 0;
    const bool names = line != nullptr && g_shell_parse_argv(line, &argc, &argv, nullptr) &&
                       argc >= 1 && program.native() == argv[0];
    g_strfreev(argv);
    return names;
}

// The characters a shell's path may hold, each tried with the launchers of Debian's desktops, the
// way a session starts the entry: GLib's (GDesktopAppInfo loads the entry, names the program and
// starts it) and systemd's autostart generator (it makes a unit only when the Exec line names an
// existing program), with desktop-file-validate for the format. A path is refused exactly when
// one of them cannot start it, and an entry written for any other path is started by all.
TEST(LinuxLoginItem, APathIsRefusedExactlyWhenADesktopSessionCannotStartIt) {
    struct Tried {
        std::string label;
        std::string piece;  // in a folder name and at the very end of the path
        fs::path program;
        fs::path entry;
        fs::path marker;
        std::optional<std::string> refusal;
        bool glib_names_it = false;
    };
    std::vector<Tried> tried;
    for (int c = 0x01; c <= 0x7f; ++c) {
        if (c == '/') continue;
        char label[8];
        std::snprintf(label, sizeof label, "0x%02x", c);
        tried.push_back({label, std::string(1, static_cast<char>(c))});
    }
    for (const char* piece :
         {"\u00E9", "\u4E2D", "\u00A0", "\u0085", "\u2028", "\uFEFF", "\U0001F600"})
        tried.push_back({std::string("U+") + piece, piece});
    for (const char* piece : {"\xff", "\xc3", "\xed\xa0\x80", "\xc0\xaf"})
        tried.push_back({std::string("bytes ") + std::to_string(std::strlen(piece)), piece});

    TempDir dir;
    const auto autostart = dir.path() / "config" / "autostart";
    fs::create_directories(autostart);
    fs::create_directories(dir.path() / "markers");
    for (size_t i = 0; i < tried.size(); ++i) {
        auto& t = tried[i];
        const auto folder = dir.path() / std::to_string(i) / ("a" + t.piece + "b");
        fs::create_directories(folder);
        t.program = folder / ("halvoran-desktop" + t.piece);
        t.marker = dir.path() / "markers" / std::to_string(i);
        std::ofstream(t.program) << "#!/bin/sh\n: > '" << t.marker.string() << "'\n";
        fs::permissions(t.program, fs::perms::owner_all);
        t.entry = autostart / ("c" + std::to_string(i) + ".desktop");
        t.refusal = platform::posix::autostart_program_refusal(t.program.native());
        const auto text =
            platform::posix::autostart_entry_text(t.program, "Halvoran", "--halvoran-background");
        std::string written;
        if (t.refusal) {
            ASSERT_FALSE(text) << t.label;
            EXPECT_EQ(text.error(), *t.refusal) << t.label;
            // What the format would have one write: the same quoting, the character as it is.
            std::string exec = "\"";
            for (char ch : t.program.native()) {
                if (ch == '%')
                    exec += "%%";
                else if (ch == '\\')
                    exec += "\\\\\\\\";
                else if (ch == '"' || ch == '`' || ch == '$')
                    exec += std::string("\\\\") + ch;
                else
                    exec += ch;
            }
            written = "[Desktop Entry]\nType=Application\nName=Halvoran\nExec=" + exec +
                      "\" --halvoran-background\n";
        } else {
            ASSERT_TRUE(text) << t.label << ": " << text.error();
            written = *text;
        }
        std::ofstream(t.entry, std::ios::binary) << written;
        if (GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(t.entry.c_str())) {
            t.glib_names_it = glib_names(info, t.program);
            GError* error = nullptr;
            if (t.glib_names_it && !g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error))
                t.glib_names_it = false;
            if (error != nullptr) g_error_free(error);
            g_object_unref(info);
        }
    }

    // systemd's generator reads the whole autostart folder at once, as at the start of a session.
    const auto units = dir.path() / "units";
    for (const char* sub : {"normal", "early", "late"}) fs::create_directories(units / sub);
    const std::string generator =
        "/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator";
    ASSERT_TRUE(fs::exists(generator)) << "the systemd package is needed";
    const std::string env_config = "XDG_CONFIG_HOME=" + (dir.path() / "config").string();
    const std::string env_dirs = "XDG_CONFIG_DIRS=" + (dir.path() / "none").string();
    const std::string normal = (units / "normal").string(), early = (units / "early").string(),
                      late = (units / "late").string();
    const char* generator_argv[] = {generator.c_str(), normal.c_str(), early.c_str(), late.c_str(),
                                    nullptr};
    const char* generator_env[] = {env_config.c_str(), env_dirs.c_str(), "PATH=/usr/bin:/bin",
                                   nullptr};
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<char**>(generator_argv),
                             const_cast<char**>(generator_env), G_SPAWN_STDERR_TO_DEV_NULL, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr));

    // desktop-file-validate names each file it finds at fault.
    std::vector<std::string> validate{"/usr/bin/desktop-file-validate"};
    for (const auto& t : tried) validate.push_back(t.entry.string());
    std::vector<const char*> validate_argv;
    for (const auto& arg : validate) validate_argv.push_back(arg.c_str());
    validate_argv.push_back(nullptr);
    gchar* faults = nullptr;
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<char**>(validate_argv.data()), nullptr,
                             G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr, &faults, nullptr,
                             nullptr, nullptr));
    const std::string validation = faults != nullptr ? faults : "";
    g_free(faults);

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (const auto& t : tried) {
        SCOPED_TRACE(t.label);
        bool started = false;
        while (t.glib_names_it && !(started = fs::exists(t.marker)) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const bool glib = t.glib_names_it && started;
        const bool systemd =
            fs::exists(units / "late" / ("app-" + t.entry.stem().string() + "@autostart.service"));
        const bool valid = validation.find(t.entry.string() + ": error") == std::string::npos;
        if (t.refusal) {
            EXPECT_FALSE(glib && systemd && valid)
                << "refused, yet every launcher starts it: " << *t.refusal;
        } else {
            EXPECT_TRUE(glib) << "GLib does not start it";
            EXPECT_TRUE(systemd) << "systemd makes no unit of it";
            EXPECT_TRUE(valid) << validation;
        }
    }
    // Each reason the refusals give is met.
    std::set<std::string> reasons;
    for (const auto& t : tried)
        if (t.refusal) reasons.insert(*t.refusal);
    EXPECT_EQ(reasons.size(), 4u);
}

// Enabling on a path sessions cannot start says why and leaves no entry, also none that an
// earlier version wrote there; the state reads disabled.
TEST(LinuxLoginItem, EnablingOnAPathSessionsCannotStartIsRefusedAndLeavesNoEntry) {
    for (const char* path : {"/opt/100%/halvoran-desktop", "/opt/back\\slash/halvoran-desktop",
                             "/opt/\xff/halvoran-desktop", "/opt/bell\a/halvoran-desktop"}) {
        SCOPED_TRACE(path);
        TempDir dir;
        const fs::path entry = dir.path() / "autostart" / "com.halvoran.desktop.desktop";
        platform::posix::XdgLoginItem service{"Halvoran", "--halvoran-background",
                                              [&] { return entry; }, [&] { return fs::path(path); },
                                              platform::gtk::read_autostart_entry};
        // The entry an earlier version wrote for this path.
        fs::create_directories(entry.parent_path());
        std::ofstream(entry, std::ios::binary)
            << "[Desktop Entry]\nExec=\"" << path << "\" --halvoran-background\n";
        // It does not start the shell, so it is no enabled login item.
        const auto before = cli::query_login_item(service);
        ASSERT_TRUE(before) << before.error();
        EXPECT_FALSE(before->enabled);
        const auto refusal = platform::posix::autostart_program_refusal(path);
        ASSERT_TRUE(refusal);
        const auto enabled = cli::set_launch_at_login(service, true);
        ASSERT_FALSE(enabled);
        EXPECT_EQ(enabled.error(), *refusal);
        EXPECT_FALSE(fs::exists(fs::symlink_status(entry)));
        EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), {}), 0);
        const auto state = cli::query_login_item(service);
        ASSERT_TRUE(state) << state.error();
        EXPECT_FALSE(state->enabled);
    }
}

}  // namespace
