// How the installer process of a Linux update reads the end of the prompt and the root side:
// whether the update was installed, declined by the user (no word needed) or not installed
// (the user is told why).
#include <gtest/gtest.h>

#include "updater/linux/update_installer.h"

namespace {

using namespace halvoran;
using Kind = updater::RootSideOutcome::Kind;

TEST(UpdateInstaller, ThePromptsEndTellsWhetherAndWhyNothingWasInstalled) {
    struct Case {
        const char* name;
        std::expected<platform::ElevatedCopyExit, std::string> exit;
        Kind kind;
        std::string reason;
    };
    const Case cases[] = {
        {"installed", platform::ElevatedCopyExit{0, false, ""}, Kind::installed, ""},
        {"the user declined the prompt",
         platform::ElevatedCopyExit{126, true,
                                    "Error executing command as another user: Request dismissed\n"},
         Kind::declined, "the administrator prompt was declined"},
        {"the root side refused the package",
         platform::ElevatedCopyExit{
             3, false,
             "the package is version 0.0.1, which is not newer than the installed 0.2.193\n"},
         Kind::not_installed,
         "the package is version 0.0.1, which is not newer than the installed 0.2.193"},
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

}  // namespace
