/*
 * Checks the decisions behind the tray that need no real icon: a display state name becomes a
 * state byte, and that byte with the language gives the menu, tooltip and icon. STATE_ROWS holds
 * the expected result for each state and language and drives two tests, one with a page to carry
 * out requests and one without. Other tests cover the rate texts, the choice between rebuilding
 * and leaving the menu alone, which must hold across threads, and the action each menu id leads
 * to. The last test reads the icon files from disk.
 */
#include "desktop/tray_model.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

using namespace halvoran::desktop;

namespace halvoran::desktop {
// Failures name the entries.
void PrintTo(const TrayMenuEntry& entry, std::ostream* out) {
    // GoogleTest finds this overload by argument-dependent lookup, so it has to live in the
    // namespace of TrayMenuEntry and not in the anonymous one below. A separator has no id or text
    // worth printing, so it gets a fixed word.
    if (entry.separator) {
        *out << "(separator)";
        return;
    }
    *out << entry.id << " \"" << entry.text << "\"" << (entry.enabled ? "" : " disabled");
}
}  // namespace halvoran::desktop

namespace {

// Names are compared whole and with their case: "Connected" and "connected " both fall to 0, as
// does a name without a state of its own. Two names may share a state, as "connecting" and
// "recovering" share 2.
TEST(TrayModel, DisplayStateNamesMapExactly) {
    const struct {
        std::string_view text;
        uint8_t state;
    } cases[] = {
        {"connected", 1},         {"connecting", 2},
        {"recovering", 2},        {"captive", 3},
        {"reconnecting", 4},      {"disconnecting", 5},
        {"signed-out", 0},        {"disconnected", 0},
        {"blocked", 0},           {"disconnect-stalled", 0},
        {"update-recovering", 0}, {"", 0},
        {"Connected", 0},         {"connected ", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tray_state_for_display_state(c.text), c.state) << '"' << c.text << '"';
    }
}

// Below ten units the text has one rounded decimal; from ten on the fraction is cut. So 1'549
// gives 1.5 and 9'999 rounds up to 10.0 KB/s, while 999'999 stays 999 KB/s instead of becoming
// 1000.
TEST(TrayModel, TransferRatesAtTheirThresholds) {
    const struct {
        uint64_t rate;
        std::string_view text;
    } cases[] = {
        {0, "0 B/s"},
        {999, "999 B/s"},
        {1'000, "1.0 KB/s"},
        {1'549, "1.5 KB/s"},
        {9'999, "10.0 KB/s"},
        {10'000, "10 KB/s"},
        {999'999, "999 KB/s"},
        {1'000'000, "1.0 MB/s"},
        {9'999'999, "10.0 MB/s"},
        {10'000'000, "10 MB/s"},
        {123'456'789, "123 MB/s"},
        {UINT64_MAX, "18446744073709 MB/s"},
    };
    // The largest rate has no bigger unit to move to: UINT64_MAX divided by 1'000'000 is
    // 18446744073709.55, and the fraction is cut.
    for (const auto& c : cases) EXPECT_EQ(format_transfer_rate(c.rate), c.text) << c.rate;
}

TEST(TrayModel, SpeedLineShowsRatesOnlyWhileKnown) {
    TrafficRates rates;
    // Rates that were never stored count as unknown, so dashes appear instead of 0 B/s.
    EXPECT_EQ(format_speed_text(rates), "↓ —    ↑ —");

    // The first value is the download rate and the second the upload rate, as the arrows in the
    // text show.
    rates.store({2'000'000, 999});
    EXPECT_EQ(format_speed_text(rates), "↓ 2.0 MB/s    ↑ 999 B/s");

    // The old values stay behind the flag but are not shown.
    rates.mark_unknown();
    EXPECT_EQ(format_speed_text(rates), "↓ —    ↑ —");
    EXPECT_EQ(rates.load(), std::nullopt);
}

// One row per state and language: everything the tray shows for it.
struct StateRow {
    // The raw byte rather than an enum, so the table can also hold values outside 0 to 5.
    uint8_t state;
    bool zh;
    std::string_view state_line;
    std::string_view tooltip;
    TrayIcon icon;
    std::string_view action_id;
    std::string_view action_text;
    bool action_enabled;
    // Written as the menu needs it, where "&&" stands for one visible ampersand.
    std::string_view quit_text;
    bool quit_enabled;
};

// Twelve rows cover states 0 to 5 in both languages, and two more cover bytes out of range. State
// 5 is the one where both the action and Quit are disabled, since a disconnect is already under
// way. A new state needs a row for each language here, and an entry in quit_by_state further down.
const StateRow STATE_ROWS[] = {
    {0, false, "Not connected", "Halvoran — not connected", TrayIcon::grey, "connect", "Connect",
     true, "Quit Halvoran", true},
    {1, false, "Connected", "Halvoran — connected", TrayIcon::green, "disconnect", "Disconnect",
     true, "Disconnect && Quit", true},
    {2, false, "Connecting…", "Halvoran — connecting…", TrayIcon::blue, "disconnect", "Disconnect",
     true, "Disconnect && Quit", true},
    {3, false, "Wi-Fi sign-in required", "Halvoran — Wi-Fi sign-in required", TrayIcon::orange,
     "disconnect", "Disconnect", true, "Disconnect && Quit", true},
    {4, false, "Reconnecting…", "Halvoran — reconnecting…", TrayIcon::blue, "disconnect",
     "Disconnect", true, "Disconnect && Quit", true},
    {5, false, "Disconnecting…", "Halvoran — disconnecting…", TrayIcon::blue, "disconnect",
     "Disconnect", false, "Disconnect && Quit", false},
    {0, true, "未连接", "Halvoran — 未连接", TrayIcon::grey, "connect", "连接", true,
     "退出 Halvoran", true},
    {1, true, "已连接", "Halvoran — 已连接", TrayIcon::green, "disconnect", "断开连接", true,
     "断开并退出", true},
    {2, true, "正在连接…", "Halvoran — 正在连接…", TrayIcon::blue, "disconnect", "断开连接", true,
     "断开并退出", true},
    {3, true, "需要登录 Wi-Fi", "Halvoran — 需要登录 Wi-Fi", TrayIcon::orange, "disconnect",
     "断开连接", true, "断开并退出", true},
    {4, true, "正在恢复连接…", "Halvoran — 正在恢复连接…", TrayIcon::blue, "disconnect", "断开连接",
     true, "断开并退出", true},
    {5, true, "正在断开连接…", "Halvoran — 正在断开连接…", TrayIcon::blue, "disconnect", "断开连接",
     false, "断开并退出", false},
    // A byte outside the six states shows as not connected.
    {9, false, "Not connected", "Halvoran — not connected", TrayIcon::grey, "connect", "Connect",
     true, "Quit Halvoran", true},
    {255, true, "未连接", "Halvoran — 未连接", TrayIcon::grey, "connect", "连接", true,
     "退出 Halvoran", true},
};

TEST(TrayModel, MenuTooltipAndIconForEveryStateAndLanguage) {
    for (const auto& row : STATE_ROWS) {
        // The cast matters: a uint8_t would be streamed as a character, not as a number.
        SCOPED_TRACE(::testing::Message() << "state " << int(row.state) << (row.zh ? " zh" : " en"));
        const auto menu = tray_menu_model(row.state, row.zh, "0.2.193", "↓ 1.0 KB/s    ↑ 0 B/s");
        // The order is part of the expectation, because the comparison goes by index. The speed
        // text is passed in and must come back unchanged in the second entry.
        const TrayMenuModel expected = {
            TrayMenuEntry{false, "connection_state_value", std::string(row.state_line), false},
            TrayMenuEntry{false, "connection_speed_value", "↓ 1.0 KB/s    ↑ 0 B/s", false},
            TrayMenuEntry{true, "", "", false},
            TrayMenuEntry{false, "open", row.zh ? "打开 Halvoran" : "Open Halvoran", true},
            TrayMenuEntry{false, std::string(row.action_id), std::string(row.action_text),
                          row.action_enabled},
            TrayMenuEntry{true, "", "", false},
            TrayMenuEntry{false, "version_value", row.zh ? "版本 0.2.193" : "Version 0.2.193",
                          false},
            TrayMenuEntry{false, "quit", std::string(row.quit_text), row.quit_enabled},
        };
        // Compared field by field, so a failure names both the entry and the field that differs.
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(menu[i].separator, expected[i].separator) << "entry " << i;
            EXPECT_EQ(menu[i].id, expected[i].id) << "entry " << i;
            EXPECT_EQ(menu[i].text, expected[i].text) << "entry " << i;
            EXPECT_EQ(menu[i].enabled, expected[i].enabled) << "entry " << i;
        }
        EXPECT_EQ(tray_tooltip(row.state, row.zh), row.tooltip);
        EXPECT_EQ(tray_icon_for_state(row.state), row.icon);
    }
}

// Without a page nothing would carry out Connect or Disconnect: neither is offered, and Quit
// only quits, whatever the state.
TEST(TrayModel, WithoutAPageTheMenuOffersNoRequestAndQuitEndsTheShellInEveryState) {
    for (const auto& row : STATE_ROWS) {
        SCOPED_TRACE(::testing::Message() << "state " << int(row.state) << (row.zh ? " zh" : " en"));
        const auto menu =
            tray_menu_model(row.state, row.zh, "0.2.193", "↓ —    ↑ —", TrayPage::absent);
        // Compared with the menu that has a page, the action entry after Open is gone. Quit has
        // its plain text and stays enabled even in state 5, where the other menu disables it.
        const TrayMenuModel expected = {
            TrayMenuEntry{false, "connection_state_value", std::string(row.state_line), false},
            TrayMenuEntry{false, "connection_speed_value", "↓ —    ↑ —", false},
            TrayMenuEntry{true, "", "", false},
            TrayMenuEntry{false, "open", row.zh ? "打开 Halvoran" : "Open Halvoran", true},
            TrayMenuEntry{true, "", "", false},
            TrayMenuEntry{false, "version_value", row.zh ? "版本 0.2.193" : "Version 0.2.193",
                          false},
            TrayMenuEntry{false, "quit", row.zh ? "退出 Halvoran" : "Quit Halvoran", true},
        };
        EXPECT_EQ(menu, expected);
        EXPECT_EQ(tray_menu_action("quit", row.state, TrayPage::absent), TrayMenuAction::exit_now);
        EXPECT_EQ(tray_menu_action("open", row.state, TrayPage::absent),
                  TrayMenuAction::present_main_window);
        // The rule holds in the action lookup as well as in the menu: an id that arrives although
        // its entry is not offered still leads to nothing.
        for (auto request : {"connect", "disconnect"})
            EXPECT_EQ(tray_menu_action(request, row.state, TrayPage::absent), TrayMenuAction::none);
    }
}

// The escapes pin the exact code points, so three dots or a hyphen that look much the same in an
// editor would fail here.
TEST(TrayModel, TextsUseTheEllipsisAndDashCharacters) {
    EXPECT_EQ(tray_state_line(2, false), "Connecting\u2026");
    EXPECT_EQ(tray_tooltip(1, false), "Halvoran \u2014 connected");
    EXPECT_EQ(format_speed_text(std::nullopt), "\u2193 \u2014    \u2191 \u2014");
}

// Each pair of ampersands shows as one, and an ampersand left without a partner is dropped. For
// "&&&x" the first two give "&", the third is dropped as a marker, and "&x" remains.
TEST(TrayModel, DisplayedMenuText) {
    const struct {
        std::string_view menu;
        std::string_view shown;
    } cases[] = {
        {"Disconnect && Quit", "Disconnect & Quit"},
        {"断开并退出", "断开并退出"},
        {"&&&&", "&&"},
        {"&Open", "Open"},  // an access-key marker is not shown
        {"&&&x", "&x"},
        {"trailing&", "trailing"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(displayed_menu_text(c.menu), c.shown) << c.menu;
}

TEST(TrayModel, EqualStatePushesRebuildOnceAndLanguageAlwaysRebuilds) {
    // Starts at the value for nothing applied, so even a first push of state 0 counts as a change.
    std::atomic<uint8_t> applied{TRAY_STATE_NONE_APPLIED};
    // The steps share one applied value, so their order matters: each result depends on the state
    // the step before it left behind.
    const struct {
        uint8_t state;
        TrayRefresh why;
        bool rebuilds;
    } steps[] = {
        {0, TrayRefresh::state, true},  // nothing applied yet
        {0, TrayRefresh::state, false},
        {1, TrayRefresh::state, true},
        {1, TrayRefresh::state, false},
        {1, TrayRefresh::language, true},
        {1, TrayRefresh::language, true},
        {1, TrayRefresh::state, false},
        {5, TrayRefresh::language, true},
        {5, TrayRefresh::state, false},  // the language refresh applied 5
        {0, TrayRefresh::state, true},
    };
    // Counts the steps for the failure message alone.
    int step = 0;
    for (const auto& s : steps) {
        EXPECT_EQ(tray_rebuild_needed(applied, s.state, s.why), s.rebuilds) << "step " << step;
        // The applied state follows the request on each call, also when a language refresh brings
        // a new state. Otherwise the push of 5 after the language refresh would rebuild a second
        // time.
        EXPECT_EQ(applied.load(), s.state) << "step " << step;
        ++step;
    }
}

// Eight threads all report the change from 0 to 1, and exactly one may be told to rebuild. That
// needs the comparison and the store to be one atomic step: with a separate load and store, two
// threads could both read 0 and both rebuild.
TEST(TrayModel, ConcurrentRefreshesOfOneChangeRebuildOnce) {
    // A race may not show in a single round, so the contest is repeated with fresh counters.
    for (int round = 0; round < 50; ++round) {
        std::atomic<uint8_t> applied{0};
        std::atomic<int> rebuilds{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&] {
                if (tray_rebuild_needed(applied, 1, TrayRefresh::state)) ++rebuilds;
            });
        }
        // The count is final only after every thread has been joined.
        for (auto& t : threads) t.join();
        ASSERT_EQ(rebuilds.load(), 1) << "round " << round;
    }
}

// Connect and Disconnect lead to their requests whatever the state; just Quit depends on it.
// Disabling an entry is the menu's part, not that of this lookup.
TEST(TrayModel, MenuChoicesAndTheQuitRuleForEachState) {
    // Indexed by state: 0 exits at once, 1 to 4 ask for a disconnect first, and 5 ignores the
    // choice.
    const TrayMenuAction quit_by_state[] = {
        TrayMenuAction::exit_now,
        TrayMenuAction::request_disconnect_and_quit,
        TrayMenuAction::request_disconnect_and_quit,
        TrayMenuAction::request_disconnect_and_quit,
        TrayMenuAction::request_disconnect_and_quit,
        TrayMenuAction::none,
    };
    for (uint8_t state = 0; state < std::size(quit_by_state); ++state) {
        EXPECT_EQ(tray_menu_action("quit", state), quit_by_state[state]) << int(state);
        EXPECT_EQ(tray_menu_action("open", state), TrayMenuAction::present_main_window);
        EXPECT_EQ(tray_menu_action("connect", state), TrayMenuAction::request_connect);
        EXPECT_EQ(tray_menu_action("disconnect", state), TrayMenuAction::request_disconnect);
        // Ids of display lines lead to nothing, and so does "Quit", because ids are matched with
        // their case.
        for (auto display_only :
             {"connection_state_value", "connection_speed_value", "version_value", "", "Quit"}) {
            EXPECT_EQ(tray_menu_action(display_only, state), TrayMenuAction::none) << display_only;
        }
    }
}

// The committed icons are what the tray decodes: 44 x 44, 8-bit RGBA PNG.
TEST(TrayModel, CommittedIconsAre44PixelRgbaPngs) {
    // Climbs two levels from the fixtures directory: /r/tests/fixtures would give /r/icons. A
    // trailing slash in the macro would count as a level of its own and end one directory too low.
    const std::filesystem::path icons =
        std::filesystem::path(HALVORAN_TEST_FIXTURES).parent_path().parent_path() / "icons";
    for (auto icon : {TrayIcon::grey, TrayIcon::blue, TrayIcon::green, TrayIcon::orange}) {
        const auto path = icons / std::string(tray_icon_file_name(icon));
        // Binary mode keeps the line-ending bytes inside the PNG signature from being translated
        // on platforms that do so.
        std::ifstream in(path, std::ios::binary);
        ASSERT_TRUE(in) << path;
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        // 33 bytes hold the 8-byte signature and the whole IHDR chunk: 4 of length, 4 of type, 13
        // of data and 4 of checksum. The fixed offsets below rely on this check.
        ASSERT_GE(bytes.size(), 33u) << path;
        EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n") << path;
        EXPECT_EQ(bytes.substr(12, 4), "IHDR") << path;
        // PNG stores its numbers with the high byte first, so 00 00 00 2C reads as 44. Each char
        // goes through uint8_t before it is widened, because a signed char of 0x80 or more would
        // otherwise fill the upper bits with ones.
        auto be32 = [&](std::size_t at) {
            return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
                   (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
        };
        // The IHDR data starts at byte 16: width, height at 20, then bit depth at 24 and colour
        // type at 25.
        EXPECT_EQ(be32(16), 44u) << path;
        EXPECT_EQ(be32(20), 44u) << path;
        EXPECT_EQ(uint8_t(bytes[24]), 8) << path << ": bit depth";
        EXPECT_EQ(uint8_t(bytes[25]), 6) << path << ": colour type RGBA";
    }
}

}  // namespace
