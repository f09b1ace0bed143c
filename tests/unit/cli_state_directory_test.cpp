/*
 * Checks which directory texts are accepted as a state directory and how one is read from the JSON
 * the command-line program prints. The reader applies the same kind of judgement to the text it
 * finds, so a well-formed document with a relative directory still fails. Two error texts keep the
 * cases apart: output that is not a single JSON document, and a document without a usable
 * directory. The tables adapt to the platform, since what counts as absolute differs between POSIX
 * and Windows.
 */
#include "cli/state_directory.h"

#include <gtest/gtest.h>

#include <string>

using namespace halvoran::cli;

namespace {

TEST(CliStateDirectory, UsableDirectories) {
    struct Case {
        std::string directory;
        bool usable;
    };
#ifndef _WIN32
    // Put before most cases so that one table holds absolute paths on both platforms.
    const std::string root = "/";
#else
    const std::string root = "C:\\";
#endif
    // The length limit is 4096 bytes, root included: on POSIX that is 1 + 4095 accepted and 1 +
    // 4096 refused. Spaces and non-ASCII letters are fine, control characters are not. U+009B is
    // valid UTF-8 (C2 9B), so it is found only by looking at the decoded character, not at single
    // bytes below 0x20.
    std::vector<Case> cases = {
        {root + "home/u/.local/state/halvoran", true},
        {root + "var/lib/halvoran state", true},
        {root, true},
        {root + std::string(4096 - root.size(), 's'), true},
        {root + std::string(4097 - root.size(), 's'), false},
        {"", false},
        {"state/halvoran", false},
        {"./state", false},
        {"~/state", false},
        {"C:state", false},
        {"-/state", false},
        {root + "state\nx", false},
        {root + "state\tx", false},
        {root + "state\x7F", false},
        {root + "state\xC2\x9B", false},  // U+009B
        {root + "st\xE4te", false},       // not UTF-8
        {root + "état", true},
    };
#ifndef _WIN32
    // Without a leading slash these are relative names on POSIX, whatever they mean on Windows.
    cases.insert(cases.end(), {{"C:\\Users\\u\\state", false}, {"\\\\server\\share", false}});
#else
    // What the command-line program reports on Windows: a drive's root or a share.
    cases.insert(cases.end(), {{"c:/Users/u/state", true},
                               {"\\\\server\\share\\state", true},
                               {"//server/share", true},
                               {"/state", false},     // the current drive's root
                               {"\\state", false},   // the same
                               {"\\\\\\x", false},    // no server
                               {"1:\\state", false}});
#endif
    for (const auto& c : cases)
        EXPECT_EQ(is_usable_state_directory(c.directory), c.usable) << c.directory;
}

TEST(CliStateDirectory, ReadsTheDirectoryFromTheStatusEnvelope) {
    struct Case {
        const char* name;
        std::string output;
        std::string expected;  // the directory, or the start of the error
        bool ok;
    };
    const std::string unusable = "the CLI did not report a usable state directory";
    const std::string unreadable = "cannot read the CLI's status envelope: ";
    // White space may surround the document, but anything else before or after it makes the output
    // unreadable. The directory is neither trimmed nor normalised: "/s " keeps its space and
    // "/s//h/../x/" its dots, while " /s" is refused because it does not start at the root.
    const Case cases[] = {
        {"status", R"({"schema":"halvoran.cli.status/v1","data":{"state_dir":"/s/h","x":1}})",
         "/s/h", true},
        {"white space around the document", " \n{\"data\":{\"state_dir\":\"/s \"}}\n\t", "/s ",
         true},
        {"no trimming of the directory", "{\"data\":{\"state_dir\":\" /s\"}}", unusable, false},
        {"kept as given", "{\"data\":{\"state_dir\":\"/s//h/../x/\"}}", "/s//h/../x/", true},
        {"error object",
         R"({"schema":"halvoran.cli.error/v1","data":{"message":"m","reason":"r","hint":""}})",
         unusable, false},
        {"no data", R"({"state_dir":"/s"})", unusable, false},
        {"data not an object", R"({"data":["/s"]})", unusable, false},
        {"state_dir not a string", R"({"data":{"state_dir":7}})", unusable, false},
        {"relative state_dir", R"({"data":{"state_dir":"s"}})", unusable, false},
        {"top-level array", R"([{"data":{"state_dir":"/s"}}])", unusable, false},
        {"second value after the status", "{\"data\":{\"state_dir\":\"/s\"}} {}", unreadable,
         false},
        {"trailing text", "{\"data\":{\"state_dir\":\"/s\"}}\ndone", unreadable, false},
        {"log text before the status", "starting\n{\"data\":{\"state_dir\":\"/s\"}}", unreadable,
         false},
        {"empty output", "", unreadable, false},
    };
    // The directories above are POSIX ones; on Windows each becomes a share ("//s/h"), which is
    // absolute there and needs no escaping in JSON.
    auto here = [](std::string text) {
#ifdef _WIN32
        // The search resumes at +3 because the inserted slash moves the match one place on: "/s/h"
        // becomes "//s/h" and the next search starts behind the "s". Resuming earlier would find
        // the same "/s" again without end.
        for (size_t at = text.find("/s"); at != std::string::npos; at = text.find("/s", at + 3))
            text.insert(at, "/");
#endif
        return text;
    };
    for (const auto& c : cases) {
        // Output and expected directory go through the same rewriting, so they still correspond on
        // Windows.
        auto directory = read_state_directory(here(c.output));
        if (c.ok) {
            ASSERT_TRUE(directory) << c.name << ": " << directory.error();
            EXPECT_EQ(*directory, here(c.expected)) << c.name;
        } else {
            ASSERT_FALSE(directory) << c.name;
            // Only the start is compared, because the unreadable error goes on with a detail after
            // its colon.
            EXPECT_TRUE(directory.error().starts_with(c.expected))
                << c.name << ": " << directory.error();
        }
    }
}

}  // namespace
