// Which path this process names as its own: the running file's while the system's link still
// names it, else only a start from the install root.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/posix/started_executable.h"
#include "platform/process_info.h"

using halvoran::platform::posix::started_executable_path;
using halvoran::platform::posix::StartedExecutableFacts;
namespace fs = std::filesystem;

// The rule takes its facts as plain values, so a replaced or deleted executable can be tried
// without touching a real file.
TEST(StartedExecutable, TheRunningLinkWhileItNamesTheFileElseOnlyAStartFromTheInstallRoot) {
    const fs::path root = "/opt/halvoran";
    struct Case {
        const char* what;
        // Filled by position below: the link's text, whether it still names the running file, the
        // path of the start, the install root.
        StartedExecutableFacts facts;
        // Empty where no path may be named.
        fs::path expected;
    };
    // The root counts only once the flag is false: the installed shell has none and still gets its
    // link back. After a replacement the start must lie directly in the root, so with
    // /opt/halvoran the path /opt/halvoran/halvoran-desktop is returned but /opt/halvoran/bin/x
    // gives an empty path.
    const Case cases[] = {
        {"a build folder's shell",
         {"/home/u/build/halvoran-desktop", true, {}, root},
         "/home/u/build/halvoran-desktop"},
        {"the installed shell",
         {"/opt/halvoran/halvoran-desktop", true, {}, std::nullopt},
         "/opt/halvoran/halvoran-desktop"},
        // Replaced between its start and its first look.
        {"replaced, started from the install root",
         {"/opt/halvoran/halvoran-desktop (deleted)", false, "/opt/halvoran/halvoran-desktop",
          root},
         "/opt/halvoran/halvoran-desktop"},
        {"replaced, started from elsewhere",
         {"/home/u/build/halvoran-desktop (deleted)", false, "/home/u/build/halvoran-desktop",
          root},
         ""},
        {"replaced, started from a folder inside the install root",
         {"/opt/halvoran/bin/x (deleted)", false, "/opt/halvoran/bin/x", root},
         ""},
        {"replaced, no install root",
         {"/opt/halvoran/halvoran-desktop (deleted)", false, "/opt/halvoran/halvoran-desktop",
          std::nullopt},
         ""},
        {"replaced, and the start's path names nothing", {"/x (deleted)", false, {}, root}, ""},
        {"nothing readable", {{}, false, {}, root}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(started_executable_path(c.facts), c.expected) << c.what;
    }
}

TEST(StartedExecutable, ThisProcessNamesItsOwnFile) {
    const auto facts = halvoran::platform::posix::read_started_executable_facts();
    // Holds as long as the test binary is not replaced or deleted while it runs; Linux then adds "
    // (deleted)" to the link's text.
    EXPECT_TRUE(facts.link_names_running_file);
    EXPECT_EQ(facts.running_link, fs::read_symlink("/proc/self/exe"));
    // With the flag true, the public call has to give the link's path unchanged.
    EXPECT_EQ(halvoran::platform::executable_path(), facts.running_link);
}
