/*
 * Checks how a command line selects what the process becomes. Tables of argument vectors, with the
 * program path at index 0, go through decide_process_mode under the POSIX and Windows rules, and
 * the variant it returns is compared by name or opened to read its fields. The mode depends on
 * index 1 alone, whereas the background and maintenance flags are found at any index.
 * refuse_lent_rights reads the same vectors and lets only a line with the worker flag at index 1
 * run with lent rights.
 */
#include "shell/process_entry.h"

#include <gtest/gtest.h>

using namespace halvoran::shell;

namespace {

using Args = std::vector<std::string>;

// Gives each variant alternative a printable name so that a failed comparison is readable.
// Whatever has no branch here comes out as "shell", so a new alternative needs its own branch or
// the tables would mistake it for the shell.
const char* mode_name(const ProcessMode& mode) {
    if (std::holds_alternative<RelaunchHelperMode>(mode)) return "relaunch-helper";
    if (std::holds_alternative<ElevatedWorkerMode>(mode)) return "elevated-worker";
    if (std::holds_alternative<UpdateInstallerMode>(mode)) return "update-installer";
    if (std::holds_alternative<InvalidElevatedInvocation>(mode)) return "invalid-elevated";
    return "shell";
}

}  // namespace

TEST(ProcessEntry, ModeIsDecidedByTheFirstArgumentOnly) {
    struct Case {
        Args args;
        const char* mode;
        const char* windows_mode = nullptr;  // where Windows differs
    };
    // The worker flag needs a port and a token after it; a bad or short line is invalid and does
    // not fall back to the shell. 65536 is one past the largest 16-bit port. A different case, an
    // "=value" form or a missing last letter makes the flag an unknown argument, which means the
    // shell.
    const Case cases[] = {
        {{}, "shell"},
        {{"/opt/halvoran-desktop"}, "shell"},
        {{"x", "--halvoran-renderer-relaunch-helper"}, "relaunch-helper"},
        {{"x", "--halvoran-renderer-relaunch-helper", "--elevated-run", "1", "t"},
         "relaunch-helper"},
        {{"x", "--elevated-run", "8080", "t"}, "elevated-worker"},
        {{"x", "--elevated-run"}, "invalid-elevated"},
        {{"x", "--elevated-run", "8080"}, "invalid-elevated"},
        {{"x", "--elevated-run", "65536", "t"}, "invalid-elevated"},
        {{"x", "--elevated-run", "-1", "t"}, "invalid-elevated"},
        {{"x", "--elevated-run", "8a", "t"}, "invalid-elevated"},
        {{"x", "--elevated-run", "", "t"}, "invalid-elevated"},
        {{"x", "--elevated-run", "++1", "t"}, "invalid-elevated"},
        {{"x", "--ELEVATED-RUN", "8080", "t"}, "shell"},
        {{"x", "--elevated-run=8080", "t"}, "shell"},
        {{"x", "--halvoran-background", "--elevated-run", "8080", "t"}, "shell"},
        {{"x", "--halvoran-maintenance-exit"}, "shell"},
        {{"x", "--halvoran-renderer-relaunch-helpe"}, "shell"},
        // The installer process of a Linux update; Windows has no such mode.
        {{"x", "--halvoran-update-installer", "/s"}, "update-installer", "shell"},
        {{"x", "--halvoran-update-installer", "/s", "--halvoran-background"},
         "update-installer",
         "shell"},
        {{"x", "--halvoran-update-installer"}, "invalid-elevated", "shell"},
        // The root side of an update is a program of its own, not a mode of the shell.
        {{"x", "--halvoran-install-package", "/s"}, "shell"},
        {{"x", "--halvoran-install-package"}, "shell"},
    };
    for (const auto& c : cases) {
        // Rows with no argument or only a program path have no index 1 to read, so the label is
        // chosen by size first.
        const auto mode_argument = c.args.size() > 1 ? c.args[1] : "(no mode argument)";
        EXPECT_STREQ(mode_name(decide_process_mode(c.args, ModeRules::posix)), c.mode)
            << mode_argument;
        // Both rule sets are passed explicitly, so each row is checked for both systems wherever
        // the test runs. A null windows_mode means the two agree.
        EXPECT_STREQ(mode_name(decide_process_mode(c.args, ModeRules::windows)),
                     c.windows_mode ? c.windows_mode : c.mode)
            << mode_argument << " on Windows";
    }
    // This build decides by its own system's rules.
    EXPECT_STREQ(mode_name(decide_process_mode({"x", "--halvoran-update-installer"})),
                 NATIVE_MODE_RULES == ModeRules::windows ? "shell" : "invalid-elevated");
}

TEST(ProcessEntry, WithLentRightsOnlyTheElevatedWorkersLineIsAccepted) {
    struct Case {
        Args args;
        bool refused;
    };
    // Position decides here too: the worker flag at index 1 is accepted even with its port
    // missing, but the same flag at index 2, behind the background flag, is refused.
    const Case cases[] = {
        {{"x", "--elevated-run", "8080", "t", "connect", "--state", "/s"}, false},
        // A malformed worker line still ends as one does, with 2 and no word.
        {{"x", "--elevated-run"}, false},
        {{"x"}, true},
        {{"x", "--halvoran-background"}, true},
        {{"x", "--halvoran-update-installer", "/home/u/.cache/s"}, true},
        {{"x", "--halvoran-update-installer"}, true},
        {{"x", "--halvoran-renderer-relaunch-helper"}, true},
        {{"x", "--halvoran-maintenance-exit"}, true},
        {{"x", "--halvoran-background", "--elevated-run", "8080", "t"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "(no mode argument)");
        const auto refusal = refuse_lent_rights(c.args, true);
        EXPECT_EQ(refusal.has_value(), c.refused);
        // The refusal text has to name the one flag that would have been accepted.
        if (refusal) {
            EXPECT_NE(refusal->find("--elevated-run"), std::string::npos) << *refusal;
        }
        // The rights the user has of their own change nothing.
        EXPECT_FALSE(refuse_lent_rights(c.args, false));
    }
}

TEST(ProcessEntry, UpdateInstallerGetsTheStagingDirectoryAndTheShellArgumentsInOrder) {
    const auto mode =
        decide_process_mode({"x", "--halvoran-update-installer", "/c/Halvoran-1-updater-a",
                             "--halvoran-background", "a b"},
                            ModeRules::posix);
    // The pointer leads into mode, so mode has to stay a named variable while the fields are read.
    const auto* installer = std::get_if<UpdateInstallerMode>(&mode);
    ASSERT_TRUE(installer);
    EXPECT_EQ(installer->staging, "/c/Halvoran-1-updater-a");
    // "a b" must arrive as one argument: nothing is split or joined at spaces.
    EXPECT_EQ(installer->shell_args, (Args{"--halvoran-background", "a b"}));
}

TEST(ProcessEntry, ElevatedWorkerGetsPortTokenAndTheRestInOrder) {
    struct Case {
        Args args;
        uint16_t port;
        std::string token;
        Args rest;
    };
    // One leading plus is allowed, and leading zeros stay decimal, so "00080" is port 80. Port 0
    // and an empty token are accepted as given. A second worker flag after the token is passed on
    // as plain text.
    const Case cases[] = {
        {{"x", "--elevated-run", "+8080", "tok"}, 8080, "tok", {}},
        {{"x", "--elevated-run", "0", ""}, 0, "", {}},
        {{"x", "--elevated-run", "65535", "t", "connect", "--json"}, 65535, "t", {"connect", "--json"}},
        {{"x", "--elevated-run", "00080", "t", "--elevated-run"}, 80, "t", {"--elevated-run"}},
    };
    for (const auto& c : cases) {
        auto mode = decide_process_mode(c.args);
        auto* worker = std::get_if<ElevatedWorkerMode>(&mode);
        // An assertion, since the next lines dereference worker; a failure ends the whole test and
        // leaves the later rows unchecked.
        ASSERT_NE(worker, nullptr) << c.args[2];
        EXPECT_EQ(worker->port, c.port);
        EXPECT_EQ(worker->token, c.token);
        EXPECT_EQ(worker->cli_args, c.rest);
    }
}

TEST(ProcessEntry, FlagsAnywhereMatchWholeArgumentsExactly) {
    struct Case {
        Args args;
        bool background;
        bool maintenance;
    };
    // Only a whole argument in the exact case counts, so neither "=1" nor a longer name that
    // starts with the flag matches. Both flags may be set at once.
    const Case cases[] = {
        {{"x"}, false, false},
        {{"x", "--halvoran-background"}, true, false},
        {{"x", "--Halvoran-background"}, false, false},
        {{"x", "--halvoran-background=1"}, false, false},
        {{"x", "--halvoran-maintenance-exit-now"}, false, false},
        {{"x", "a", "b", "--halvoran-maintenance-exit"}, false, true},
        {{"--halvoran-maintenance-exit"}, false, true},  // the program path counts too
        {{"x", "--halvoran-maintenance-exit", "--halvoran-background"}, true, true},
    };
    for (const auto& c : cases) {
        // back() needs at least one element, so a row added here must hold at least the program
        // path.
        EXPECT_EQ(has_background_flag(c.args), c.background) << c.args.back();
        EXPECT_EQ(has_maintenance_exit_flag(c.args), c.maintenance) << c.args.back();
    }
}
