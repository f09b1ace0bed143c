// The interface face the window tells the page: system-ui when the web view can use the desktop's
// font by its own name, else the face fontconfig draws in its place, as a safe CSS string.
#include <gtest/gtest.h>

#include <fontconfig/fontconfig.h>

#include "platform/gtk/system_face.h"

using halvoran::platform::gtk::css_string;
using halvoran::platform::gtk::fontconfig_match_families;
using halvoran::platform::gtk::system_face_value;

TEST(SystemFace, ValueForTheMatchedFace) {
    struct Case {
        const char* requested;
        std::vector<std::string> matched;
        const char* value;
    } cases[] = {
        {"Cantarell", {"DejaVu Sans"}, R"("DejaVu Sans")"},
        {"DejaVu Sans", {"DejaVu Sans"}, "system-ui"},
        {"dejavu SANS", {"DejaVu Sans"}, "system-ui"},
        // A face with several family names matches by any of them.
        {"WenQuanYi Micro Hei", {"文泉驛微米黑", "WenQuanYi Micro Hei"}, "system-ui"},
        {"Sans", {"DejaVu Sans", "DejaVu Sans Condensed"}, R"("DejaVu Sans")"},
        // Nothing to go on: the page keeps system-ui.
        {"", {"DejaVu Sans"}, "system-ui"},
        {"Cantarell", {}, "system-ui"},
        {"Cantarell", {""}, "system-ui"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(system_face_value(c.requested, c.matched), c.value) << c.requested;
    }
}

TEST(SystemFace, FamilyNamesCannotLeaveTheCssString) {
    EXPECT_EQ(css_string("Noto Sans"), R"("Noto Sans")");
    EXPECT_EQ(css_string(R"(a"b\c)"), R"("a\"b\\c")");
    // A newline or other control character would end the declaration: hex escapes instead.
    EXPECT_EQ(css_string("a\nb;}x{"), "\"a\\a b;}x{\"");
    EXPECT_EQ(css_string(std::string("a\0b", 3)), "\"a\\0 b\"");
    EXPECT_EQ(css_string("文泉驛"), "\"文泉驛\"");
    EXPECT_EQ(system_face_value("x", {"Evil\"; } body { color: red"}), R"("Evil\"; } body { color: red")");
}

// On the machine: ./dev installs DejaVu.
TEST(SystemFace, FontconfigNamesTheFaceItDraws) {
    auto installed = fontconfig_match_families("DejaVu Sans");
    ASSERT_FALSE(installed.empty());
    EXPECT_EQ(system_face_value("DejaVu Sans", installed), "system-ui");

    auto missing = fontconfig_match_families("Halvoran No Such Face");
    ASSERT_FALSE(missing.empty());  // fontconfig always has a substitute
    const auto value = system_face_value("Halvoran No Such Face", missing);
    EXPECT_EQ(value, css_string(missing.front()));

    EXPECT_TRUE(fontconfig_match_families("").empty());
    // Fontconfig keeps its configuration until it is finalised; the leak checker would report it.
    FcFini();
}
