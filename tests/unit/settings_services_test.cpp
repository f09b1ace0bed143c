// The services behind the Settings rows and the Wi-Fi sign-in window: the XDG login item's Exec
// quoting and which entries are its own, enabling with roll-back, the boot service record and its
// change, and the sign-in window's address checks and size.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>

#include "cli/boot_service.h"
#include "cli/login_item.h"
#include "desktop/captive_window.h"
#include "platform/posix/xdg_autostart.h"
#include "unit/test_support.h"

using namespace halvoran;
using halvoran::testing::TempDir;

// Two layers of escaping are applied in order. For a quote in the path, the Exec layer puts one
// backslash before it and the string layer doubles that backslash, so two precede the quote. A
// backslash in the path becomes two, then four. A percent sign is doubled instead, because a
// single one would start a field code. The surrounding quotes are there even when the path has no
// special characters.
TEST(LoginItemEntry, ExecArgumentIsQuotedForTheDesktopEntryFormat) {
    struct Case {
        std::string path;
        std::string quoted;
    };
    const Case cases[] = {
        {"/opt/halvoran/halvoran-desktop", R"("/opt/halvoran/halvoran-desktop")"},
        {"/home/ada/My Apps/halvoran", R"("/home/ada/My Apps/halvoran")"},
        // Exec-level escape (one backslash), then the string value's escape doubles it.
        {R"(/tmp/a"b)", R"("/tmp/a\\"b")"},
        {"/tmp/$HOME/`x`", R"("/tmp/\\$HOME/\\`x\\`")"},
        {R"(/tmp/back\slash)", R"("/tmp/back\\\\slash")"},
        {"/tmp/100%/x", R"("/tmp/100%%/x")"},
        // A line break or tab is written as the string value's own escape.
        {"/tmp/line\nbreak", R"("/tmp/line\nbreak")"},
        {"/tmp/tab\there", R"("/tmp/tab\there")"},
    };
    for (const auto& c : cases) {
        // The result is empty when the path cannot be written, so it is checked before it is
        // dereferenced.
        auto quoted = platform::posix::quote_exec_argument(c.path);
        ASSERT_TRUE(quoted) << c.path;
        EXPECT_EQ(*quoted, c.quoted) << c.path;
    }
    // Other control characters have no escape in the format.
    EXPECT_FALSE(platform::posix::quote_exec_argument("/tmp/bell\x07here"));
}

TEST(LoginItemEntry, EntryStartsTheExecutableInTheBackgroundAndReadsBackItsState) {
    auto text = platform::posix::autostart_entry_text("/opt/Hal Voran/halvoran-desktop", "Halvoran",
                                                      "--halvoran-background");
    ASSERT_TRUE(text);
    // The line breaks at both ends make this match a whole line, so nothing may follow the
    // argument. The path is quoted because of its space, while the argument stands outside the
    // quotes as a separate word.
    EXPECT_NE(text->find("\nExec=\"/opt/Hal Voran/halvoran-desktop\" --halvoran-background\n"), std::string::npos);
    EXPECT_TRUE(text->starts_with("[Desktop Entry]\n"));
    EXPECT_NE(text->find("\nHidden=false\n"), std::string::npos);
    // The application icon that the package installs in the hicolor theme.
    EXPECT_NE(text->find("\nIcon=com.halvoran.desktop\n"), std::string::npos);
    // A relative path gives no entry at all, since what it starts would depend on the launcher's
    // working directory.
    EXPECT_FALSE(platform::posix::autostart_entry_text("relative/path", "Halvoran", "--halvoran-background"));
}

TEST(LoginItemEntry, PathFollowsXdgConfigHomeWithTheHomeFallback) {
    auto env = [](std::map<std::string, std::string> vars) {
        return [vars](std::string_view name) -> std::optional<std::string> {
            auto it = vars.find(std::string(name));
            if (it == vars.end()) return std::nullopt;
            return it->second;
        };
    };
    EXPECT_EQ(platform::posix::autostart_entry_path(env({{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/a"}})),
              std::filesystem::path("/x/cfg/autostart/com.halvoran.desktop.desktop"));
    // XDG base directories must be absolute, so a relative value is passed over and the path is
    // built from HOME, as if the variable were unset.
    EXPECT_EQ(platform::posix::autostart_entry_path(env({{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/home/a"}})),
              std::filesystem::path("/home/a/.config/autostart/com.halvoran.desktop.desktop"));
    // With neither variable there is no place to put the entry, and the caller gets no path rather
    // than a relative one.
    EXPECT_EQ(platform::posix::autostart_entry_path(env({})), std::nullopt);
}

// An entry at the login item's path is the shell's only when it starts this executable with
// the launch argument and is switched on. (Reading the file itself, with the desktop's key-file
// reader, is tested with the Linux backend.)
TEST(LoginItemEntry, OnlyAnEntryThatStartsThisExecutableInTheBackgroundIsOurs) {
    using Entry = platform::posix::AutostartEntry;
    // The path that the cases compare with the first word of the entry's command.
    const std::string shell = "/opt/halvoran/halvoran-desktop";
    struct Case {
        const char* what;
        Entry entry;
        bool ours;
    };
    // Each entry holds the command's words, then the hidden flag, then whether it is switched on.
    // The executable must be the first word and the launch argument may stand anywhere after it,
    // which is why extra arguments pass but the same two words in reverse order do not. One failed
    // condition is enough to refuse an entry.
    const Case cases[] = {
        {"ours", {{shell, "--halvoran-background"}, false, true}, true},
        {"ours with more arguments",
         {{shell, "--verbose", "--halvoran-background"}, false, true},
         true},
        {"hidden", {{shell, "--halvoran-background"}, true, true}, false},
        {"switched off", {{shell, "--halvoran-background"}, false, false}, false},
        {"another program", {{"/usr/bin/other", "--halvoran-background"}, false, true}, false},
        {"another path to a shell",
         {{"/tmp/halvoran-desktop", "--halvoran-background"}, false, true},
         false},
        {"no launch argument", {{shell}, false, true}, false},
        {"the launch argument as the program",
         {{"--halvoran-background", shell}, false, true},
         false},
        {"an empty Exec line", {{}, false, true}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::posix::autostart_entry_is_ours(c.entry, shell, "--halvoran-background"),
                  c.ours)
            << c.what;

    // "%%" is how the entry writes a percent sign; any other field code is the launcher's to fill.
    const Entry percent{{"/opt/100%%/x", "--halvoran-background"}, false, true};
    // The entry's word is decoded before the comparison, so its doubled percent sign equals the
    // single one in the real path.
    EXPECT_TRUE(
        platform::posix::autostart_entry_is_ours(percent, "/opt/100%/x", "--halvoran-background"));
    // The executable path is not decoded: the same raw text on both sides does not match, because
    // the entry's side has already shrunk to one percent sign.
    EXPECT_FALSE(
        platform::posix::autostart_entry_is_ours(percent, "/opt/100%%/x", "--halvoran-background"));
    // Both sides are the same text here, yet the entry is refused: what replaces the field code is
    // not known until launch, so the program cannot be told from the entry.
    const Entry field_code{{"/opt/%f", "--halvoran-background"}, false, true};
    EXPECT_FALSE(
        platform::posix::autostart_entry_is_ours(field_code, "/opt/%f", "--halvoran-background"));
    EXPECT_FALSE(platform::posix::autostart_entry_is_ours(percent, "", "--halvoran-background"));
}

namespace {

// An in-memory login item whose rewrite and switch-off can be made to fail. The test sets the
// error members between calls and reads enabled directly to see what state was left behind.
class ScriptedLoginItem final : public platform::LoginItemService {
  public:
    bool enabled = false;
    // While set, normalize fails with this text; it stays in force for later calls until it is
    // cleared.
    std::optional<std::string> normalize_error;
    std::optional<std::string> disable_error;
    std::expected<void, std::string> enable() override {
        // Switching on cannot fail here, so a failure in the test comes from the rewrite or from
        // the rollback.
        enabled = true;
        return {};
    }
    std::expected<void, std::string> disable() override {
        // The error is returned before enabled is touched, so a failed switch-off leaves the item
        // on, as a real one would be.
        if (disable_error) return std::unexpected(*disable_error);
        enabled = false;
        return {};
    }
    std::expected<bool, std::string> is_enabled() override { return enabled; }
    std::expected<void, std::string> normalize() override {
        if (normalize_error) return std::unexpected(*normalize_error);
        return {};
    }
};

}  // namespace

TEST(LoginItem, AFailedRewriteIsRolledBackAndSaysSo) {
    ScriptedLoginItem service;
    service.normalize_error = "read-only folder";
    // The item is switched on, the rewrite fails, and the item is switched off again. The caller
    // still gets an error after a successful rollback, because the requested state was not
    // reached.
    auto rolled = cli::set_launch_at_login(service, true);
    ASSERT_FALSE(rolled);
    EXPECT_EQ(rolled.error(), "normalizing the login item failed and was rolled back: read-only folder");
    EXPECT_FALSE(service.enabled);

    // normalize_error is still set from the first half, so this call meets both failures. The
    // message must carry both reasons, since the item may now be left on.
    service.disable_error = "busy";
    auto stuck = cli::set_launch_at_login(service, true);
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error(), "normalizing the login item failed (read-only folder); rollback also failed (busy)");
}

TEST(BootService, StateIsReadFromTheProgramsRecord) {
    // The state is taken from the data member, and members the reader does not know, such as
    // extra, do not make it fail.
    auto state = cli::read_autostart_state(
        R"({"schema":"halvoran.cli.autostart/v1","data":{"supported":true,"installed":true,"active":false,)"
        R"("requires_approval":false,"owned":false,"owned_by":"the command-line client","program":"/usr/bin/halvoran",)"
        R"("supervisor":"systemd","extra":[1,2]}})");
    ASSERT_TRUE(state) << state.error();
    EXPECT_TRUE(state->supported);
    EXPECT_TRUE(state->installed);
    EXPECT_FALSE(state->owned);
    EXPECT_EQ(state->owned_by, "the command-line client");
    EXPECT_EQ(state->program, "/usr/bin/halvoran");
    EXPECT_EQ(state->supervisor, "systemd");

    // Mistyped members take their defaults; a record that is not one is refused.
    auto odd = cli::read_autostart_state(R"({"data":{"supported":"yes","owned_by":7}})");
    // The wrong types cost only the members concerned: "yes" is not turned into true, and the
    // number 7 leaves the owner unset.
    ASSERT_TRUE(odd);
    EXPECT_FALSE(odd->supported);
    EXPECT_EQ(odd->owned_by, std::nullopt);
    // These are refused as a whole: no text, an array where an object is needed, at either level,
    // a repeated key, and text after the closing brace. The repeated key counts even though its
    // name means nothing to the reader.
    for (const char* bad : {"", "[]", R"({"data":[]})", R"({"data":{"a":1,"a":2}})", "{\"data\":{}} trailing"})
        EXPECT_FALSE(cli::read_autostart_state(bad)) << bad;
}

TEST(BootService, ChangeRunsTheElevatedVectorAndReadsTheStateBack) {
    // Collects the argument vectors in call order, for one comparison at the end.
    std::vector<std::vector<std::string>> ran;
    // Makes a runner that records its arguments and then reports a fixed outcome. The status and
    // detail are copied into it, because they are parameters that end with this call; ran is held
    // by reference so that all runners fill the same list.
    auto elevate_with = [&](core::ElevatedStatus status, std::string detail) {
        return [&ran, status, detail](const std::vector<std::string>& args) {
            ran.push_back(args);
            return core::ElevatedRunResult{status, detail};
        };
    };
    // Counts how often the state is read back, which shows whether a failed change stops before
    // the query.
    int reads = 0;
    auto query = [&]() -> std::expected<core::AutostartState, std::string> {
        ++reads;
        core::AutostartState state;
        state.supported = state.installed = state.active = state.owned = true;
        return state;
    };
    // The returned state comes from the query, not from the request, so it shows what the service
    // reports after the change.
    auto on = cli::change_boot_service(true, true, elevate_with(core::ElevatedStatus::ok, ""), query);
    ASSERT_TRUE(on);
    EXPECT_TRUE(on->active);
    EXPECT_EQ(reads, 1);
    // On a refusal the runner's own detail, "no", is dropped in favour of a fixed text.
    auto denied = cli::change_boot_service(false, false, elevate_with(core::ElevatedStatus::denied, "no"), query);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(), cli::BOOT_SERVICE_DECLINED_TEXT);
    // For other failures the runner's detail is the error, passed on unchanged, so the cause stays
    // visible.
    auto failed = cli::change_boot_service(false, false, elevate_with(core::ElevatedStatus::error, "pkexec missing"), query);
    EXPECT_EQ(failed.error(), "pkexec missing");
    auto silent = cli::change_boot_service(false, false, elevate_with(core::ElevatedStatus::error, ""), query);
    EXPECT_EQ(silent.error(), cli::BOOT_SERVICE_FAILED_TEXT);
    EXPECT_EQ(reads, 1);  // a change that did not run is not read back
    // The failed attempts are listed too, since the runner records a call before it reports the
    // outcome. Four calls give four vectors, and none is repeated as a retry.
    const std::vector<std::vector<std::string>> expected{
        {"autostart", "on", "--force"}, {"autostart", "off"}, {"autostart", "off"}, {"autostart", "off"}};
    EXPECT_EQ(ran, expected);
}

TEST(SignInWindow, AddressChecks) {
    // The host is compared only for accepted addresses.
    struct Case {
        const char* text;
        const char* expected;  // "" for accepted
        const char* host;
    };
    // There are two kinds of refusal. An address that can be read but has another scheme or
    // carries a user name or password is called not safe to open; one that cannot be read cleanly
    // is called invalid, as with port 99999, which is above 65535. A bare @ with nothing before it
    // carries no credentials and passes. Spaces and line breaks at the ends are refused, not
    // trimmed.
    const Case cases[] = {
        {"https://portal.example/login?x=1", "", "portal.example"},
        {"HTTP://Portal.Example:8080/", "", "portal.example"},
        {"http://[fe80::1]/", "", "[fe80::1]"},
        {"http://@portal.example/", "", "portal.example"},
        {"https://user@portal.example/", "the Wi-Fi sign-in address is not safe to open", ""},
        {"https://:secret@portal.example/", "the Wi-Fi sign-in address is not safe to open", ""},
        {"https://user:pw@portal.example/", "the Wi-Fi sign-in address is not safe to open", ""},
        {"ftp://portal.example/", "the Wi-Fi sign-in address is not safe to open", ""},
        {"file:///etc/passwd", "the Wi-Fi sign-in address is not safe to open", ""},
        {"javascript:alert(1)", "the Wi-Fi sign-in address is not safe to open", ""},
        {"data:text/html,hi", "the Wi-Fi sign-in address is not safe to open", ""},
        {"not a url", "the Wi-Fi sign-in address is invalid", ""},
        {"portal.example/login", "the Wi-Fi sign-in address is invalid", ""},
        {"https:portal.example", "the Wi-Fi sign-in address is invalid", ""},
        {"https://", "the Wi-Fi sign-in address is invalid", ""},
        {"https://portal.example:99999/", "the Wi-Fi sign-in address is invalid", ""},
        // Another reader could find another host in these.
        {"https://portal.example\\@evil.example/", "the Wi-Fi sign-in address is invalid", ""},
        {" https://portal.example/", "the Wi-Fi sign-in address is invalid", ""},
        {"https://portal.example/\n", "the Wi-Fi sign-in address is invalid", ""},
    };
    for (const auto& c : cases) {
        auto url = desktop::parse_sign_in_url(c.text, false);
        if (*c.expected == '\0') {
            ASSERT_TRUE(url) << c.text << ": " << url.error();
            EXPECT_EQ(url->host, c.host) << c.text;
            EXPECT_EQ(url->text, c.text);
        } else {
            ASSERT_FALSE(url) << c.text;
            EXPECT_EQ(url.error(), c.expected) << c.text;
        }
    }
    // The second argument selects the Chinese messages; the same two kinds of refusal apply.
    EXPECT_EQ(desktop::parse_sign_in_url("ftp://x/", true).error(), "无法安全地打开此 Wi-Fi 登录地址");
    EXPECT_EQ(desktop::parse_sign_in_url("nope", true).error(), "Wi-Fi 登录地址无效");
}

// Navigation takes http and https addresses under the same rule on credentials, so a page cannot
// lead to an address with a user name in it. The one exception to the web schemes is about:blank,
// matched in full: adding a fragment is enough to have it refused.
TEST(SignInWindow, NavigationStaysOnWebAddressesAndAboutBlank) {
    EXPECT_TRUE(desktop::allow_sign_in_navigation("https://portal.example/next"));
    EXPECT_TRUE(desktop::allow_sign_in_navigation("http://10.0.0.1/"));
    EXPECT_TRUE(desktop::allow_sign_in_navigation("about:blank"));
    for (const char* refused : {"about:config", "about:blank#x", "data:text/html,x", "halvoran://localhost/index.html",
                                "ms-settings:network", "javascript:void(0)", "https://u@portal.example/"})
        EXPECT_FALSE(desktop::allow_sign_in_navigation(refused)) << refused;
}

TEST(SignInWindow, TitleNamesTheHost) {
    // The host stands in the title so that the user can see whose page is asking for the sign-in.
    EXPECT_EQ(desktop::sign_in_window_title("portal.example", false), "Sign in to Wi-Fi — portal.example — Halvoran");
    EXPECT_EQ(desktop::sign_in_window_title("", false), "Sign in to Wi-Fi — unknown — Halvoran");
    EXPECT_EQ(desktop::sign_in_window_title("portal.example", true), "登录 Wi-Fi — portal.example — Halvoran");
}

TEST(SignInWindow, SizeFollowsThePrimaryMonitor) {
    struct Case {
        uint32_t w, h;
        double scale, width, height;
    };
    // Monitor sizes are in physical pixels and are divided by the scale first: 3840 by 2160 at 2.0
    // is 1920 by 1080, so it gives the same window as the first row. A scale of zero or NaN is
    // treated as 1.0. The window stops growing at 1100 by 800 and does not shrink below 360 by
    // 480, even where that exceeds the monitor. In between, the share of the height varies: 645.12
    // is 84% of 768, but 552 is 92% of 600.
    const Case cases[] = {
        {1920, 1080, 1.0, 1100, 800},
        {1366, 768, 1.0, 1100, 645.12},
        {800, 600, 1.0, 720, 552},
        {3840, 2160, 2.0, 1100, 800},
        {1366, 768, 0.0, 1100, 645.12},
        {1366, 768, std::nan(""), 1100, 645.12},
        {300, 400, 1.0, 360, 480},
    };
    for (const auto& c : cases) {
        auto [width, height] = desktop::sign_in_window_size(c.w, c.h, c.scale);
        // Values such as 645.12 have no exact binary form, so the comparison allows a tiny
        // difference.
        EXPECT_NEAR(width, c.width, 1e-9) << c.w << "x" << c.h << "@" << c.scale;
        EXPECT_NEAR(height, c.height, 1e-9) << c.w << "x" << c.h << "@" << c.scale;
    }
}
