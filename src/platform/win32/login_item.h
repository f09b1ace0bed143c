// The login item on Windows: the current user's Run value, whose data is the quoted executable
// path, a space and the launch argument, and its twin under Explorer's StartupApproved key, which
// records whether the user lets it run at sign-in (Task Manager's Startup page switches it).
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/login_item.h"

namespace halvoran::platform::win32 {

inline constexpr std::wstring_view RUN_KEY = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::wstring_view STARTUP_APPROVED_RUN_KEY =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
// Explorer's record of an approved entry: 12 bytes, the first 2, the rest zero (the rest is a
// time stamp that Explorer fills in only when the user switches the entry off).
inline constexpr size_t STARTUP_APPROVED_BYTES = 12;
inline constexpr uint8_t STARTUP_APPROVED_ENABLED = 2;

// The Run value's data: the path in double quotes, one space, the launch argument.
std::wstring login_item_command(const std::filesystem::path& executable,
                                std::string_view launch_argument);

// Where the two values live: the current user's keys, or a test's own.
struct LoginItemKeys {
    HKEY root = HKEY_CURRENT_USER;
    std::wstring run{RUN_KEY};
    std::wstring approved{STARTUP_APPROVED_RUN_KEY};
};

class RegistryLoginItem final : public LoginItemService {
  public:
    RegistryLoginItem(std::string name, std::string launch_argument, LoginItemKeys keys,
                      std::function<std::filesystem::path()> executable);
    // Writes the Run value and marks it approved.
    std::expected<void, std::string> enable() override;
    // Removes both values.
    std::expected<void, std::string> disable() override;
    // The Run value exists and the user has not switched it off: its StartupApproved twin is
    // absent (never touched) or says approved.
    std::expected<bool, std::string> is_enabled() override;
    // Rewrites the Run value, opened for setting values only.
    std::expected<void, std::string> normalize() override;

  private:
    std::expected<std::wstring, std::string> command() const;

    std::wstring name_;
    std::string launch_argument_;
    LoginItemKeys keys_;
    std::function<std::filesystem::path()> executable_;
};

// The service for this process: the current user's keys and its own executable.
LoginItemService* registry_login_item(std::string_view name, std::string_view launch_argument);

}  // namespace halvoran::platform::win32
