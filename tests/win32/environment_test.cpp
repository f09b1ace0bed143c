// The environment as the shell reads it on Windows: UTF-16 from the system, never the ANSI code
// page of getenv, so that a user profile such as "C:\users\Zoë 张三" is known as it is and kept
// out of the log.
#include "platform/environment.h"

#include <gtest/gtest.h>

#include "core/log_scrub.h"
#include "services_test_support.h"

namespace halvoran {
namespace {

using services_test::ScopedEnvironment;

TEST(Environment, ValuesOutsideTheCodePageArriveWholeAndBrokenOnesCountAsAbsent) {
    const struct {
        std::wstring value;
        std::optional<std::string> read;
    } cases[] = {
        {L"C:\\users\\Zo\u00EB \u5F20\u4E09", "C:\\users\\Zo\xC3\xAB \xE5\xBC\xA0\xE4\xB8\x89"},
        {L"\U0001F600", "\xF0\x9F\x98\x80"},
        {L"", ""},
        // A lone half of a surrogate pair is no character: the value is not text.
        {std::wstring(L"a") + wchar_t(0xD800) + L"b", std::nullopt},
        {std::wstring(1, wchar_t(0xDC00)), std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedEnvironment set(L"HALVORAN_TEST_ENVIRONMENT", c.value);
        EXPECT_EQ(platform::environment_variable("HALVORAN_TEST_ENVIRONMENT"), c.read)
            << platform::win32::from_wide(c.value);
    }
    // Longer than any first guess of the buffer.
    const std::wstring long_value(5000, L'\u00E9');
    ScopedEnvironment set(L"HALVORAN_TEST_ENVIRONMENT", long_value);
    EXPECT_EQ(platform::environment_variable("HALVORAN_TEST_ENVIRONMENT"),
              platform::win32::from_wide(long_value));
    ::SetEnvironmentVariableW(L"HALVORAN_TEST_ENVIRONMENT", nullptr);
    EXPECT_EQ(platform::environment_variable("HALVORAN_TEST_ENVIRONMENT"), std::nullopt);
}

TEST(Environment, AProfileOutsideTheCodePageIsScrubbedFromLogText) {
    ScopedEnvironment profile(L"USERPROFILE", L"C:\\users\\Zo\u00EB \u5F20\u4E09");
    ScopedEnvironment home(L"HOME", L"");
    EXPECT_EQ(core::scrub_log_text("sidecar not found at C:\\users\\Zo\xC3\xAB \xE5\xBC\xA0\xE4\xB8\x89"
                                   "\\Apps\\halvoran.exe"),
              "sidecar not found at <user-home>\\Apps\\halvoran.exe");
}

}  // namespace
}  // namespace halvoran
