// How the installer process of a Linux update reads the end of the prompt and the root side:
// whether the update was installed, declined by the user (no word needed) or not installed
// (the user is told why).
#include <gtest/gtest.h>

#include "updater/linux/update_installer.h"

namespace {

using namespace halvoran;
using Kind = updater::RootSideOutcome::Kind;

// Table-driven tests of how a Linux update attempt is turned into words for the user. A hand-built
// exit of the elevated copy goes through classify_root_side_exit to a kind and a reason, and an
// outcome of that form goes through update_failure_dialog to the dialog's body. The no_prompt
// reason expected by the first test is the one the second starts from. The last test reads a
// version back out of a staging folder's name.
TEST(UpdateInstaller, ThePromptsEndTellsWhetherAndWhyNothingWasInstalled) {
    struct Case {
        const char* name;
        // The error arm stands for a prompt that never started; its text is expected after a fixed
        // introduction.
        std::expected<platform::ElevatedCopyExit, std::string> exit;
        Kind kind;
        std::string reason;
    };
    // The exit code alone does not settle the kind. Two cases end with 127: the text about the
    // textual authentication agent gives no_prompt, while "Not authorized" gives not_installed and
    // is passed on. Codes 5 and 3 both keep the root side's words without the final newline, yet
    // differ in kind. Output of only " \n" counts as no words, so the reason names exit code 4
    // instead.
    const Case cases[] = {
        {"installed", platform::ElevatedCopyExit{0, false, ""}, Kind::installed, ""},
        {"the user declined the prompt",
         platform::ElevatedCopyExit{126, true,
                                    "Error executing command as another user: Request dismissed\n"},
         Kind::declined, "the administrator prompt was declined"},
        {"the root side refused the package as not one to install here",
         platform::ElevatedCopyExit{
             5, false,
             "the package is version 0.0.1, which is not newer than the installed 0.2.193\n"},
         Kind::not_for_this_install,
         "the package is version 0.0.1, which is not newer than the installed 0.2.193"},
        {"the root side refused the staged files",
         platform::ElevatedCopyExit{3, false, "the staged package has 2 names (hard links)\n"},
         Kind::not_installed, "the staged package has 2 names (hard links)"},
        // pkexec 122 in a session without a polkit agent, started without a terminal.
        {"no authentication agent and no terminal",
         platform::ElevatedCopyExit{127, false,
                                    "Error creating textual authentication agent: Error opening "
                                    "current controlling terminal for the process (`/dev/tty'): "
                                    "No such device or address\n"},
         Kind::no_prompt, "no administrator prompt is available in this session"},
        {"the prompt did not authorise the user",
         platform::ElevatedCopyExit{127, false,
                                    "Error executing command as another user: Not "
                                    "authorized\n\nThis incident has been reported.\n"},
         Kind::not_installed,
         "Error executing command as another user: Not authorized\n\nThis incident has been "
         "reported."},
        {"the root side failed without a word", platform::ElevatedCopyExit{4, false, " \n"},
         Kind::not_installed, "the update's installer ended with exit code 4"},
        {"ended by a signal", platform::ElevatedCopyExit{std::nullopt, false, ""},
         Kind::not_installed, "the administrator prompt was ended by a signal"},
        {"no prompt program",
         std::unexpected(std::string("cannot start /usr/bin/pkexec: No such file or directory")),
         Kind::not_installed,
         "the administrator prompt could not be started: cannot start /usr/bin/pkexec: No such "
         "file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = updater::classify_root_side_exit(c.exit);
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_EQ(outcome.reason, c.reason);
    }
}

TEST(UpdateInstaller, WithoutAPromptTheDialogSaysHowToInstallTheStagedPackageByHand) {
    const updater::RootSideOutcome no_prompt{
        Kind::no_prompt, "no administrator prompt is available in this session"};
    struct Case {
        const char* package;
        const char* command;
    };
    // The first path must stay bare, while the second has a space and an apostrophe and must be
    // quoted to remain one shell argument. Inside single quotes an apostrophe is written by
    // closing the quote, adding an escaped one and reopening, so O'Neil becomes O'\''Neil.
    const Case cases[] = {
        {"/home/zoe/.cache/com.halvoran.desktop/updater-staging/"
         "Halvoran-0.3.1-updater-Ab12Cd/halvoran-desktop.deb",
         "sudo apt install /home/zoe/.cache/com.halvoran.desktop/updater-staging/"
         "Halvoran-0.3.1-updater-Ab12Cd/halvoran-desktop.deb"},
        {"/home/Zoë O'Neil/.cache/halvoran-desktop.deb",
         "sudo apt install '/home/Zoë O'\\''Neil/.cache/halvoran-desktop.deb'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.package);
        // The command has to be the same in both languages; only the explanation around it is
        // translated.
        for (bool chinese : {false, true}) {
            const auto dialog = updater::update_failure_dialog(no_prompt, c.package, chinese);
            EXPECT_NE(dialog.body.find(c.command), std::string::npos) << dialog.body;
            EXPECT_NE(
                dialog.body.find(chinese ? "polkit 身份验证代理" : "no polkit authentication"),
                std::string::npos)
                << dialog.body;
        }
    }
    // Other refusals show the root side's own words, as a sentence.
    const updater::RootSideOutcome refused{Kind::not_installed, "the staged package is a link"};
    // The whole body is compared here: the reason gains a capital and a full stop, then a blank
    // line and the restart notice follow.
    EXPECT_EQ(updater::update_failure_dialog(refused, "/x.deb", false).body,
              "The staged package is a link.\n\nThe installed version of Halvoran starts again.");
}

TEST(UpdateInstaller, TheStagingFoldersNameCarriesTheFeedsVersion) {
    // The version lies between "Halvoran-" and the last "-updater-". The second name contains that
    // marker twice, and cutting at the first would lose the "-updater-x" that belongs to the
    // version.
    EXPECT_EQ(updater::staged_version("/c/updater-staging/Halvoran-0.3.1-updater-Ab12Cd"), "0.3.1");
    EXPECT_EQ(updater::staged_version("/c/Halvoran-1.0.0-rc.1+b-updater-x-updater-Zz9Zz9"),
              "1.0.0-rc.1+b-updater-x");
    // An empty version, a lower-case prefix and a missing "-updater-" marker each give an empty
    // string.
    for (const char* name : {"/c/Halvoran--updater-Ab12Cd", "/c/halvoran-0.3.1-updater-Ab12Cd",
                             "/c/Halvoran-0.3.1-installer"})
        EXPECT_EQ(updater::staged_version(name), "") << name;
}

}  // namespace
