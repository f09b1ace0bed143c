// Feed documents for the tests of the feed reader and of the update check.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace halvoran::testing {

inline std::string feed(std::string_view version, std::string_view platforms,
                        std::string_view extra = "") {
    return fmt::format(R"({{"version":"{}"{},"platforms":{}}})", version, extra, platforms);
}

// One entry for each target kind the reader chooses between.
inline constexpr std::string_view BOTH_ENTRIES =
    R"({"linux-x86_64-appimage":{"url":"https://a/app.AppImage","signature":"sig-a"},)"
    R"("linux-x86_64":{"url":"https://a/plain","signature":"sig-p"},)"
    R"("windows-x86_64-nsis":{"url":"https://a/setup.exe","signature":"sig-w"}})";

}  // namespace halvoran::testing
