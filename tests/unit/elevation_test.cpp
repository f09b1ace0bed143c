// Administrator actions without running anything: the elevation allow-list, the elevated
// worker's argument checks, the reply's token line, the outcome mapping and the token itself.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cli/elevated_worker.h"
#include "cli/elevation.h"

using namespace halvoran;
using Args = std::vector<std::string>;
using core::ElevatedStatus;

namespace {

std::string joined(const Args& args) {
    std::string out;
    for (const auto& arg : args) out += (out.empty() ? "" : " ") + arg;
    return out;
}

const std::string TOKEN(64, 'a');

}  // namespace

TEST(ElevationAllowList, AcceptsExactlyItsVectors) {
    const std::vector<Args> accepted = {
        {"connect"},
        {"disconnect"},
        {"connect", "--restart"},
        {"network", "off"},
        {"network", "tun"},
        {"network", "proxy"},
        {"autostart", "on"},
        {"autostart", "off"},
        {"uninstall", "--yes"},
        {"desktop-service", "handoff"},
        {"desktop-cli-link", "install"},
        {"desktop-cli-link", "remove"},
        {"autostart", "on", "--force"},
        {"autostart", "off", "--force"},
    };
    for (const auto& args : accepted)
        EXPECT_TRUE(cli::check_elevation_allow_list(args).has_value()) << joined(args);

    const std::vector<Args> refused = {
        {},
        {""},
        {"routing", "smart"},
        {"network", "tun", "--json"},
        {"connect", "--json"},
        {"Connect"},
        {"connect "},
        {"disconnect", "--restart"},
        {"network"},
        {"network", "global"},
        {"autostart", "status"},
        {"autostart", "--force"},
        {"autostart", "on", "--force", "--force"},
        {"uninstall"},
        {"uninstall", "--yes", "--json"},
        {"desktop-service", "handoff", "--json"},
        {"desktop-cli-link", "status"},
        {"connect", "--state", "/home/user"},
        {"on|off"},
        {"autostart", "on|off"},
    };
    for (const auto& args : refused)
        EXPECT_FALSE(cli::check_elevation_allow_list(args).has_value()) << joined(args);
}

TEST(ElevationAllowList, RefusalNamesTheWholeVector) {
    EXPECT_EQ(cli::check_elevation_allow_list({"routing", "smart"}).error(),
              "refusing to elevate `routing smart`");
    EXPECT_EQ(cli::refuse_elevation({"network", "tun", "--json"}),
              "refusing to elevate `network tun --json`");
    EXPECT_EQ(cli::refuse_elevation({}), "refusing to elevate ``");
}

TEST(ElevatedWorker, ChecksTheTailThatTheLauncherAppends) {
    struct Case {
        Args args;
        std::string refusal;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {{"connect", "--state", "/home/u/state"}, ""},
        {{"autostart", "on", "--force", "--state", "/s"}, ""},
        {{"disconnect", "--desktop-action-not-after-unix-ms", "1700000000000", "--state", "/s"},
         ""},
        {{"disconnect", "--desktop-action-not-after-unix-ms", "+18446744073709551615", "--state",
          "/s"},
         ""},
        // the allow-list names only what it was given
        {{"routing", "smart", "--state", "/s"}, "refusing to elevate `routing smart`"},
        {{"--state", "/s"}, "refusing to elevate ``"},
        // the deadline belongs to Disconnect alone, and must be a number
        {{"disconnect", "--desktop-action-not-after-unix-ms", "soon", "--state", "/s"},
         "refusing to elevate `disconnect --desktop-action-not-after-unix-ms soon --state /s`"},
        {{"disconnect", "--desktop-action-not-after-unix-ms", "18446744073709551616", "--state",
          "/s"},
         "refusing to elevate `disconnect --desktop-action-not-after-unix-ms 18446744073709551616 "
         "--state /s`"},
        {{"disconnect", "--desktop-action-not-after-unix-ms", "-1", "--state", "/s"},
         "refusing to elevate `disconnect --desktop-action-not-after-unix-ms -1 --state /s`"},
        {{"connect", "--desktop-action-not-after-unix-ms", "1700000000000", "--state", "/s"},
         "refusing to elevate `connect --desktop-action-not-after-unix-ms 1700000000000 --state "
         "/s`"},
        // a deadline pair that is not where the launcher puts it is just part of the vector
        {{"disconnect", "--desktop-action-not-after-unix-ms", "--state", "/s"},
         "refusing to elevate `disconnect --desktop-action-not-after-unix-ms`"},
        // "--state" and a usable directory must end the list
        {{"connect"}, "refusing to elevate `connect`"},
        {{"connect", "--state"}, "refusing to elevate `connect --state`"},
        {{"connect", "--state", "relative/dir"},
         "refusing to elevate `connect --state relative/dir`"},
        {{"connect", "--state", "-/x"}, "refusing to elevate `connect --state -/x`"},
        {{"connect", "--state", "/s\n"}, "refusing to elevate `connect --state /s\n`"},
        {{"connect", "--state", "/s", "--json"}, "refusing to elevate `connect --state /s --json`"},
        {{}, "refusing to elevate ``"},
    };
    for (const auto& c : cases) {
        auto checked = cli::check_worker_arguments(c.args);
        if (c.refusal.empty()) {
            EXPECT_TRUE(checked.has_value()) << joined(c.args) << ": " << checked.error();
        } else {
            ASSERT_FALSE(checked.has_value()) << joined(c.args);
            EXPECT_EQ(checked.error(), c.refusal);
        }
    }
}

TEST(ElevatedReply, TakesTheTextAfterAnExactTokenLine) {
    struct Case {
        std::string received;
        std::optional<std::string> reply;
    };
    const std::string other(64, 'b');
    const std::vector<Case> cases = {
        {TOKEN + "\nConnected.\n", "Connected.\n"},
        {TOKEN + "\n", ""},
        {TOKEN + "\nline one\nline two", "line one\nline two"},
        {TOKEN + "\r\nConnected.", std::nullopt},  // the token line must end at its line feed
        {other + "\nforged", std::nullopt},
        {TOKEN, std::nullopt},
        {TOKEN.substr(0, 63) + "\nshort", std::nullopt},
        {TOKEN + "a\nlong", std::nullopt},
        {"\n" + TOKEN + "\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto reply = cli::reply_for_token(c.received, TOKEN);
        ASSERT_EQ(reply.has_value(), c.reply.has_value()) << c.received;
        if (reply) {
            EXPECT_EQ(*reply, *c.reply);
        }
    }
}

TEST(ElevatedReply, TokensAreFreshLowercaseHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        auto token = cli::make_elevation_token();
        EXPECT_EQ(token.size(), 64u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
        EXPECT_TRUE(cli::is_well_formed_token(token));
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 8u);

    EXPECT_TRUE(cli::is_well_formed_token(std::string(64, 'F')));
    EXPECT_FALSE(cli::is_well_formed_token(std::string(63, 'a')));
    EXPECT_FALSE(cli::is_well_formed_token(std::string(65, 'a')));
    EXPECT_FALSE(cli::is_well_formed_token(std::string(63, 'a') + "g"));
    EXPECT_FALSE(cli::is_well_formed_token(""));
}

TEST(ElevatedReply, TextHelpersKeepCharactersWhole) {
    // "é" is two bytes: a cut inside it ends before it.
    EXPECT_EQ(cli::cut_at_character("abé", 3), "ab");
    EXPECT_EQ(cli::cut_at_character("abé", 4), "abé");
    EXPECT_EQ(cli::cut_at_character("ab\xF0\x9F\x98\x80", 5), "ab");
    EXPECT_EQ(cli::cut_at_character("", 0), "");

    EXPECT_EQ(cli::trim_white_space("  done\r\n"), "done");
    EXPECT_EQ(cli::trim_white_space("\u3000\u00A0two words\u2029"), "two words");
    EXPECT_EQ(cli::trim_white_space(" \t\n "), "");
    EXPECT_EQ(cli::trim_white_space("é "), "é");
    // Invalid bytes are not white space and stay.
    EXPECT_EQ(cli::trim_white_space(" \xC3"), "\xC3");
    // An overlong space is not a space.
    EXPECT_EQ(cli::trim_white_space("a\xC0\xA0"), "a\xC0\xA0");
}

TEST(ElevatedOutcome, MapsTheCopysEndAndReply) {
    struct Case {
        std::optional<int32_t> code;
        bool declined;
        std::string output;
        std::optional<std::string> reply;
        ElevatedStatus status;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {0, false, "", std::string("Connected.\r\n"), ElevatedStatus::ok, "Connected."},
        {0, false, "prompt noise", std::nullopt, ElevatedStatus::ok, ""},
        {0, false, "", std::string("\n\n"), ElevatedStatus::ok, ""},
        {1, false, " prompt failed \n", std::string("error: no tunnel\n"), ElevatedStatus::error,
         "error: no tunnel"},
        {1, false, " prompt failed \n", std::nullopt, ElevatedStatus::error, "prompt failed"},
        {2, false, "", std::string("   "), ElevatedStatus::error, ""},
        {126, true, "Request dismissed\n", std::nullopt, ElevatedStatus::denied,
         "Request dismissed"},
        {126, true, "Request dismissed\n", std::string("late reply"), ElevatedStatus::denied,
         "late reply"},
        {std::nullopt, false, "killed", std::nullopt, ElevatedStatus::error, "killed"},
    };
    for (const auto& c : cases) {
        platform::ElevatedCopyExit exit{c.code, c.declined, c.output};
        auto result = cli::map_elevated_outcome(exit, c.reply);
        EXPECT_EQ(result.status, c.status) << c.output;
        EXPECT_EQ(result.detail, c.detail) << c.output;
    }
}
