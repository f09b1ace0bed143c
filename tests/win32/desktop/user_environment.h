// Variables of the user's own environment (the current user's "Environment" key, from which the
// system makes the environment of what the desktop starts), set for one test and taken away
// again. A program that the installer starts as the desktop's user gets these, not the
// installer's or the test's own.
#pragma once

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32/wide_text.h"

namespace halvoran::wine_shell_testing {

class UserEnvironment {
  public:
    explicit UserEnvironment(std::vector<std::pair<std::string, std::string>> variables)
        : variables_(std::move(variables)) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Environment", 0, nullptr, 0, KEY_SET_VALUE,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        for (const auto& [name, value] : variables_) {
            const auto data = platform::win32::to_wide(value);
            EXPECT_EQ(RegSetValueExW(key, platform::win32::to_wide(name).c_str(), 0, REG_SZ,
                                     reinterpret_cast<const BYTE*>(data.c_str()),
                                     static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))),
                      ERROR_SUCCESS);
        }
        RegCloseKey(key);
    }
    ~UserEnvironment() {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Environment", 0, KEY_SET_VALUE, &key) !=
            ERROR_SUCCESS)
            return;
        for (const auto& [name, value] : variables_)
            RegDeleteValueW(key, platform::win32::to_wide(name).c_str());
        RegCloseKey(key);
    }
    UserEnvironment(const UserEnvironment&) = delete;
    UserEnvironment& operator=(const UserEnvironment&) = delete;

  private:
    std::vector<std::pair<std::string, std::string>> variables_;
};

}  // namespace halvoran::wine_shell_testing
