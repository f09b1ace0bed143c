// The login item in the registry under Wine: the Run value and its StartupApproved twin written,
// read back, normalised and removed, through the commands' own logic.
#include <gtest/gtest.h>

#include <array>

#include "cli/login_item.h"
#include "platform/win32/login_item.h"
#include "platform/win32/registry.h"
#include "services_test_support.h"

namespace halvoran {
namespace {

using platform::win32::LoginItemKeys;
using platform::win32::RegistryKey;
using platform::win32::RegistryLoginItem;

// A path with a space, a typographic apostrophe and a letter beyond Latin-1, as "displayed".
const std::filesystem::path EXECUTABLE = L"C:\\Program Files\\Halvoran\u2019s \u0416 Test\\halvoran-desktop.exe";
const std::wstring EXPECTED_COMMAND =
    L"\"C:\\Program Files\\Halvoran\u2019s \u0416 Test\\halvoran-desktop.exe\" --halvoran-background";

std::optional<std::wstring> run_value(const LoginItemKeys& keys) {
    auto key = RegistryKey::open(keys.root, keys.run, KEY_QUERY_VALUE);
    if (!key) return std::nullopt;
    auto value = key->read_string(L"Halvoran");
    EXPECT_TRUE(value.has_value());
    return value ? *value : std::nullopt;
}

std::optional<std::vector<uint8_t>> approved_value(const LoginItemKeys& keys) {
    auto key = RegistryKey::open(keys.root, keys.approved, KEY_QUERY_VALUE);
    if (!key) return std::nullopt;
    auto value = key->read_binary(L"Halvoran");
    EXPECT_TRUE(value.has_value());
    return value ? *value : std::nullopt;
}

TEST(RegistryLoginItem, EnableNormaliseAndDisableInTheCurrentUsersKeys) {
    const LoginItemKeys keys;  // the real HKEY_CURRENT_USER keys of the test prefix
    RegistryLoginItem service("Halvoran", "--halvoran-background", keys, [] { return EXECUTABLE; });
    ASSERT_TRUE(service.disable());
    ASSERT_EQ(service.is_enabled(), false);

    // Enabling twice leaves one value with the same data.
    for (int i = 0; i < 2; ++i) {
        auto state = cli::set_launch_at_login(service, true);
        ASSERT_TRUE(state) << state.error();
        EXPECT_TRUE(state->enabled);
    }
    EXPECT_EQ(run_value(keys), EXPECTED_COMMAND);
    std::vector<uint8_t> approved(platform::win32::STARTUP_APPROVED_BYTES, 0);
    approved[0] = platform::win32::STARTUP_APPROVED_ENABLED;
    EXPECT_EQ(approved_value(keys), approved);

    // Someone (an older version, the framework) wrote the value unquoted: normalising quotes it.
    {
        auto run = RegistryKey::open(keys.root, keys.run, KEY_SET_VALUE);
        ASSERT_TRUE(run);
        ASSERT_TRUE(run->set_string(L"Halvoran", EXECUTABLE.wstring()));
    }
    ASSERT_TRUE(service.normalize());
    EXPECT_EQ(run_value(keys), EXPECTED_COMMAND);

    // Switched off in Task Manager: Explorer writes 3 and a time stamp, and the item is off.
    {
        auto key = RegistryKey::open(keys.root, keys.approved, KEY_SET_VALUE);
        ASSERT_TRUE(key);
        const std::array<uint8_t, 12> off = {3, 0, 0, 0, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x01};
        ASSERT_TRUE(key->set_binary(L"Halvoran", off));
    }
    EXPECT_EQ(service.is_enabled(), false);
    // A Run value that Explorer never approved nor switched off counts as enabled, as at sign-in.
    {
        auto key = RegistryKey::open(keys.root, keys.approved, KEY_SET_VALUE);
        ASSERT_TRUE(key);
        ASSERT_TRUE(key->delete_value(L"Halvoran"));
    }
    EXPECT_EQ(service.is_enabled(), true);

    auto state = cli::set_launch_at_login(service, false);
    ASSERT_TRUE(state) << state.error();
    EXPECT_FALSE(state->enabled);
    EXPECT_EQ(run_value(keys), std::nullopt);
    EXPECT_EQ(approved_value(keys), std::nullopt);
    // Disabling what is already gone is no error.
    EXPECT_TRUE(service.disable());
}

TEST(RegistryLoginItem, AFailedRewriteIsRolledBackInBothKeys) {
    // Keys of the test's own, so that nothing here touches the real entry.
    LoginItemKeys keys;
    keys.run = L"Software\\HalvoranTests\\Run";
    keys.approved = L"Software\\HalvoranTests\\StartupApproved\\Run";
    int calls = 0;
    // The executable's path can be read for the enabling, not for the rewrite after it.
    RegistryLoginItem service("Halvoran", "--halvoran-background", keys, [&calls] {
        return ++calls == 1 ? EXECUTABLE : std::filesystem::path();
    });
    auto state = cli::set_launch_at_login(service, true);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error(),
              "normalizing the login item failed and was rolled back: cannot read the running "
              "executable's path");
    EXPECT_EQ(service.is_enabled(), false);
    EXPECT_EQ(run_value(keys), std::nullopt);
    EXPECT_EQ(approved_value(keys), std::nullopt);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\HalvoranTests");
}

TEST(Registry, ValuesOfTheWrongTypeAndMissingKeysAreTold) {
    auto key = RegistryKey::create(HKEY_CURRENT_USER, L"Software\\HalvoranTests\\Types",
                                   KEY_SET_VALUE | KEY_QUERY_VALUE);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->set_binary(L"binary", std::array<uint8_t, 2>{1, 2}));
    ASSERT_TRUE(key->set_string(L"text", L"\u00e9t\u00e9"));
    EXPECT_EQ(key->read_string(L"text").value(), L"\u00e9t\u00e9");
    EXPECT_EQ(key->read_string(L"absent").value(), std::nullopt);
    auto wrong = key->read_string(L"binary");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().code, ERROR_DATATYPE_MISMATCH);
    EXPECT_FALSE(key->read_binary(L"text"));

    auto missing = RegistryKey::open(HKEY_CURRENT_USER, L"Software\\HalvoranTests\\Nothing", KEY_READ);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().not_found());
    // The system's own text, without its line break.
    EXPECT_FALSE(missing.error().text.empty());
    EXPECT_EQ(missing.error().text.find('\n'), std::string::npos);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\HalvoranTests");
}

}  // namespace
}  // namespace halvoran
