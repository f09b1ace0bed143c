// Administrator actions without running anything: the elevation allow-list, the elevated
// worker's argument checks, the reply's token line, the outcome mapping and the token itself.
#include <gtest/gtest.h>

#include <charconv>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "cli/elevated_worker.h"
#include "cli/elevation.h"
#include "test_support.h"

using namespace halvoran;
using Args = std::vector<std::string>;
using core::ElevatedStatus;
using halvoran::testing::space_joined;

namespace {

// Sixty-four hexadecimal digits, so the value is well formed; the reply cases below derive their
// too short, too long and misplaced tokens from it.
const std::string TOKEN(64, 'a');

}  // namespace

// The allow-list compares whole vectors, so the order, number and exact spelling of the elements
// all count. A command newly allowed for elevation needs its full vector here, flags included.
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
        EXPECT_TRUE(cli::check_elevation_allow_list(args).has_value()) << space_joined(args);

    // Mostly near misses of the accepted vectors: an extra or repeated flag, a missing operand,
    // another letter case, a trailing space. "on|off" is there because an alternative written that
    // way must not be taken as a literal argument, and "--state" because the bare allow-list does
    // not know the worker's tail.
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
        EXPECT_FALSE(cli::check_elevation_allow_list(args).has_value()) << space_joined(args);
}

TEST(ElevationAllowList, RefusalNamesTheWholeVector) {
    // The error joins the refused vector with single spaces between backticks, the same text that
    // refuse_elevation builds directly. The worker cases below compare against it character for
    // character.
    EXPECT_EQ(cli::check_elevation_allow_list({"routing", "smart"}).error(),
              "refusing to elevate `routing smart`");
    EXPECT_EQ(cli::refuse_elevation({"network", "tun", "--json"}),
              "refusing to elevate `network tun --json`");
    // An empty vector still gives a complete message, with nothing between the backticks.
    EXPECT_EQ(cli::refuse_elevation({}), "refusing to elevate ``");
}

// The worker takes a command, for disconnect an optional deadline pair, then "--state" and an
// absolute directory. The refusal shows how far the check got: a bad tail or deadline quotes the
// whole vector, while a command the allow-list refuses is quoted without its state pair. So
// "routing smart --state /s" is refused as "routing smart".
TEST(ElevatedWorker, ChecksTheTailThatTheLauncherAppends) {
    struct Case {
        Args args;
        std::string refusal;  // empty: accepted
    };
    // The deadline must fit an unsigned 64-bit number, and a leading plus is accepted:
    // 18446744073709551615 passes, one more is refused, and so is -1. When its value is missing,
    // the state pair is still taken off the end, which leaves "disconnect" and the bare flag for
    // the allow-list to refuse.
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
    // Each case is copied because the Windows branch rewrites both the arguments and the expected
    // refusal.
    for (auto c : cases) {
#ifdef _WIN32
        // The directories above are POSIX ones; on Windows each becomes a share ("//s"), which
        // is absolute there.
        for (auto& arg : c.args)
            if (arg.starts_with('/')) arg.insert(0, "/");
        // Doubles the slash of each path in the expected text, to match the arguments changed
        // above. " /s" becomes " //s", and the search resumes at the "s", three characters on;
        // resuming at the same place would find the same slash again and never end. "relative/dir"
        // and "-/x" have no space before their slash and stay as they are.
        for (size_t at = c.refusal.find(" /"); at != std::string::npos; at = c.refusal.find(" /", at + 3))
            c.refusal.insert(at + 1, "/");
#endif
        auto checked = cli::check_worker_arguments(c.args);
        if (c.refusal.empty()) {
            // The streamed message is evaluated only when the expectation fails, which is just
            // when there is an error to read.
            EXPECT_TRUE(checked.has_value()) << space_joined(c.args) << ": " << checked.error();
        } else {
            // This must be an ASSERT: going on with an accepted vector would read an error that
            // does not exist.
            ASSERT_FALSE(checked.has_value()) << space_joined(c.args);
            EXPECT_EQ(checked.error(), c.refusal);
        }
    }
}

// The received text counts as a reply only if its first line is the expected token, ended by a
// bare line feed. What follows is returned unchanged, with its own line feeds, because trimming
// happens later in map_elevated_outcome.
TEST(ElevatedReply, TakesTheTextAfterAnExactTokenLine) {
    struct Case {
        std::string received;
        // No value means the text is not a reply at all; an empty string is a valid reply that
        // says nothing, as for the token line alone.
        std::optional<std::string> reply;
    };
    // Right length and alphabet but another value, so only the comparison with the expected token
    // can reject it.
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
        // Stops the test when only one side has a value, so that the comparison below can read
        // both.
        ASSERT_EQ(reply.has_value(), c.reply.has_value()) << c.received;
        if (reply) {
            EXPECT_EQ(*reply, *c.reply);
        }
    }
}

// Generation is stricter than the format check: new tokens use lowercase digits, while
// is_well_formed_token also takes uppercase ones. That is why the alphabet is checked separately
// here.
TEST(ElevatedReply, TokensAreFreshLowercaseHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        auto token = cli::make_elevation_token();
        EXPECT_EQ(token.size(), 64u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
        EXPECT_TRUE(cli::is_well_formed_token(token));
        seen.insert(token);
    }
    // The set drops duplicates, so eight entries mean that all eight tokens differ.
    EXPECT_EQ(seen.size(), 8u);

    EXPECT_TRUE(cli::is_well_formed_token(std::string(64, 'F')));
    EXPECT_FALSE(cli::is_well_formed_token(std::string(63, 'a')));
    EXPECT_FALSE(cli::is_well_formed_token(std::string(65, 'a')));
    // The length is right here, so the single "g" alone must cause the refusal.
    EXPECT_FALSE(cli::is_well_formed_token(std::string(63, 'a') + "g"));
    EXPECT_FALSE(cli::is_well_formed_token(""));
}

// Limits for cut_at_character count bytes, not characters, and the result may be shorter than the
// limit but never ends inside a character.
TEST(ElevatedReply, TextHelpersKeepCharactersWhole) {
    // "é" is two bytes: a cut inside it ends before it.
    EXPECT_EQ(cli::cut_at_character("abé", 3), "ab");
    // The limit equals the full length of four bytes, so nothing is cut.
    EXPECT_EQ(cli::cut_at_character("abé", 4), "abé");
    // The four-byte character fills bytes 2 to 5. A limit of 5 would keep three of its bytes, so
    // the cut moves back to 2.
    EXPECT_EQ(cli::cut_at_character("ab\xF0\x9F\x98\x80", 5), "ab");
    EXPECT_EQ(cli::cut_at_character("", 0), "");

    EXPECT_EQ(cli::trim_white_space("  done\r\n"), "done");
    // Unicode spaces and separators are trimmed at both ends as well, while the space between the
    // words stays.
    EXPECT_EQ(cli::trim_white_space("\u3000\u00A0two words\u2029"), "two words");
    EXPECT_EQ(cli::trim_white_space(" \t\n "), "");
    EXPECT_EQ(cli::trim_white_space("é "), "é");
    // Invalid bytes are not white space and stay.
    EXPECT_EQ(cli::trim_white_space(" \xC3"), "\xC3");
    // An overlong space is not a space.
    EXPECT_EQ(cli::trim_white_space("a\xC0\xA0"), "a\xC0\xA0");
}

// The status comes from the exit alone: declined gives denied, otherwise code 0 gives ok and
// another or missing code gives error. The reply only supplies the detail, and a late one does not
// turn a denial into success. Without a reply, a failed or declined copy's output becomes the
// detail; after success it is dropped, as "prompt noise" shows. Either text is trimmed.
TEST(ElevatedOutcome, MapsTheCopysEndAndReply) {
    struct Case {
        // Empty when there is no exit code to report, which maps to error like a nonzero code.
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

namespace {

// An elevation whose copy is played by this process: it connects to the launcher's listener
// with the replies that `answer` sends, then ends with `code`.
template <typename F>
cli::ElevationSystem system_with_copy(F answer, int32_t code = 0) {
    // The defaults describe an elevation that succeeds; a test replaces single members afterwards
    // to make one step fail.
    cli::ElevationSystem system;
    system.check_install = []() -> std::expected<cli::MachineInstall, std::string> {
        return cli::MachineInstall{"/opt/halvoran/halvoran-desktop", "/opt/halvoran/halvoran"};
    };
    system.state_directory = []() -> std::expected<std::string, std::string> {
        return "/home/u/state";
    };
    // The copy's arguments are read by position: the listener's port at index 1, the token at
    // index 2, and the worker's vector from index 3 on. Both captures are copies, since the
    // function object outlives this helper's parameters.
    system.run_copy =
        [answer, code](const std::filesystem::path&,
                       const Args& args) -> std::expected<platform::ElevatedCopyExit, std::string> {
        uint16_t port = 0;
        std::from_chars(args[1].data(), args[1].data() + args[1].size(), port);
        // Runs to its end before the exit is returned, so the replies have been sent by the time
        // the launcher learns that the copy ended.
        answer(port, args[2], Args(args.begin() + 3, args.end()));
        return platform::ElevatedCopyExit{code, false, "copy output"};
    };
    system.trusted_peer = [](uint32_t, uint16_t, uint16_t) { return true; };
    system.wall_clock = [] { return std::chrono::system_clock::now(); };
    return system;
}

}  // namespace

// Two elevations overlap in one process, so each needs its own port and token; a mix-up would show
// the other's name in the detail.
TEST(ElevationLauncher, ConcurrentElevationsEachTakeTheirOwnReply) {
    auto elevate = [](std::string name) {
        auto system =
            system_with_copy([name](uint16_t port, const std::string& token, const Args& args) {
                // Well formed but the wrong token: the launcher has to pass over this reply and go
                // on to the next connection.
                cli::send_elevated_reply(port, std::string(64, 'e'), "not mine");
                cli::send_elevated_reply(port, token, name + ": " + space_joined(args) + "\n");
            });
        return cli::run_elevated({name == "first" ? "connect" : "disconnect"}, system);
    };
    // Without the explicit async policy the library may defer both calls until get(), and they
    // would then run one after the other.
    auto first = std::async(std::launch::async, elevate, "first");
    auto second = std::async(std::launch::async, elevate, "second");
    auto a = first.get();
    auto b = second.get();
    EXPECT_EQ(a.status, ElevatedStatus::ok);
    EXPECT_EQ(a.detail, "first: connect --state /home/u/state");
    EXPECT_EQ(b.status, ElevatedStatus::ok);
    // Only the text around the deadline is compared, because its number varies with the real
    // clock.
    EXPECT_TRUE(b.detail.starts_with("second: disconnect --desktop-action-not-after-unix-ms "))
        << b.detail;
    EXPECT_TRUE(b.detail.ends_with(" --state /home/u/state")) << b.detail;
}

TEST(ElevationLauncher, UntrustedPeersAndMissingRepliesLeaveTheExitCodeToDecide) {
    // With exit code 0 and no reply the detail stays empty; "copy output" must not appear.
    auto quiet = system_with_copy([](uint16_t, const std::string&, const Args&) {});
    auto result = cli::run_elevated({"connect"}, quiet);
    EXPECT_EQ(result.status, ElevatedStatus::ok);
    EXPECT_EQ(result.detail, "");

    // The token is right here, so only the peer check can discard the reply. Exit code 1 then
    // makes the result an error whose detail falls back to the copy's output.
    auto untrusted = system_with_copy(
        [](uint16_t port, const std::string& token, const Args&) {
            cli::send_elevated_reply(port, token, "from a stranger");
        },
        1);
    untrusted.trusted_peer = [](uint32_t, uint16_t, uint16_t) { return false; };
    result = cli::run_elevated({"connect"}, untrusted);
    EXPECT_EQ(result.status, ElevatedStatus::error);
    EXPECT_EQ(result.detail, "copy output");

    // Whatever fails before the copy starts is the detail of an error.
    auto no_state = system_with_copy([](uint16_t, const std::string&, const Args&) {});
    no_state.state_directory = []() -> std::expected<std::string, std::string> {
        return std::unexpected("cannot ask the CLI where this user's state lives: no answer");
    };
    result = cli::run_elevated({"connect"}, no_state);
    EXPECT_EQ(result.status, ElevatedStatus::error);
    EXPECT_EQ(result.detail, "cannot ask the CLI where this user's state lives: no answer");

    auto broken = system_with_copy([](uint16_t, const std::string&, const Args&) {});
    // Fails in place of returning an exit, so there is no code to map and the message must arrive
    // unchanged.
    broken.run_copy = [](const std::filesystem::path&,
                         const Args&) -> std::expected<platform::ElevatedCopyExit, std::string> {
        return std::unexpected("cannot start /usr/bin/pkexec: No such file or directory");
    };
    result = cli::run_elevated({"connect"}, broken);
    EXPECT_EQ(result.status, ElevatedStatus::error);
    EXPECT_EQ(result.detail, "cannot start /usr/bin/pkexec: No such file or directory");
}
