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
    const Case cases[] = {
        {"/home/u/.local/state/halvoran", true},
        {"/var/lib/halvoran state", true},
        {"/", true},
        {"/" + std::string(4095, 's'), true},
        {"/" + std::string(4096, 's'), false},
        {"", false},
        {"state/halvoran", false},
        {"./state", false},
        {"~/state", false},
        {"C:\\Users\\u\\state", false},
        {"C:state", false},
        {"-/state", false},
        {"/state\nx", false},
        {"/state\tx", false},
        {"/state\x7F", false},
        {"/state\xC2\x9B", false},  // U+009B
        {"/st\xE4te", false},       // not UTF-8
        {"/état", true},
    };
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
    for (const auto& c : cases) {
        auto directory = read_state_directory(c.output);
        if (c.ok) {
            ASSERT_TRUE(directory) << c.name << ": " << directory.error();
            EXPECT_EQ(*directory, c.expected) << c.name;
        } else {
            ASSERT_FALSE(directory) << c.name;
            EXPECT_TRUE(directory.error().starts_with(c.expected))
                << c.name << ": " << directory.error();
        }
    }
}

}  // namespace
