// Helpers of the Windows backend's tests: the test tools beside the test program, stand-ins
// placed at a system program's absolute path inside the (temporary) Wine prefix, folders that
// remove themselves, environment changes that undo themselves, and the records the stand-ins
// write.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/win32/registry.h"
#include "platform/win32/wide_text.h"

namespace halvoran::services_test {

// ASCII letters in lower case (Windows compares program paths without case).
inline std::string ascii_lower(std::string text) {
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

inline std::filesystem::path test_program_dir() {
    std::wstring module(32768, L'\0');
    module.resize(::GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size())));
    return std::filesystem::path(module).parent_path();
}

// A console program of tests/win32/tools, built beside the test program.
inline std::filesystem::path tool(std::wstring_view name) {
    return test_program_dir() / (std::wstring(name) + L".exe");
}

inline std::optional<std::wstring> environment(const wchar_t* name) {
    std::wstring value(32768, L'\0');
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (length == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    value.resize(length);
    return value;
}

// Sets a variable of this process (and so of every child it starts) until destroyed.
class ScopedEnvironment {
  public:
    ScopedEnvironment(std::wstring name, const std::wstring& value)
        : name_(std::move(name)), previous_(environment(name_.c_str())) {
        ::SetEnvironmentVariableW(name_.c_str(), value.c_str());
    }
    ~ScopedEnvironment() {
        ::SetEnvironmentVariableW(name_.c_str(), previous_ ? previous_->c_str() : nullptr);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    std::wstring name_;
    std::optional<std::wstring> previous_;
};

// A new folder below `root` (the temporary folder by default), removed with its contents.
class TempFolder {
  public:
    explicit TempFolder(const std::wstring& stem, std::optional<std::filesystem::path> root = std::nullopt) {
        const auto base = root ? *root : std::filesystem::temp_directory_path();
        for (int i = 0;; ++i) {
            path_ = base / (stem + L"-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(i));
            if (::CreateDirectoryW(path_.c_str(), nullptr)) break;
        }
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Puts a test tool at a system program's absolute path and makes Wine run it instead of its own
// built-in program of that name (a "native" entry under Wine's DllOverrides key, which every
// process of the prefix reads when it starts); puts back what was there when destroyed.
class SystemProgramStandIn {
  public:
    SystemProgramStandIn(const std::filesystem::path& target, std::wstring_view tool_name)
        : target_(target), backup_(target.wstring() + L".halvoran-test-backup") {
        std::error_code ec;
        std::filesystem::create_directories(target_.parent_path(), ec);
        had_original_ = std::filesystem::exists(target_, ec);
        if (had_original_) std::filesystem::rename(target_, backup_, ec);
        std::filesystem::copy_file(tool(tool_name), target_,
                                   std::filesystem::copy_options::overwrite_existing, ec);
        EXPECT_FALSE(ec) << "placing the stand-in at " << platform::win32::from_wide(target_.wstring())
                         << ": " << ec.message();
        auto overrides = platform::win32::RegistryKey::create(HKEY_CURRENT_USER, WINE_OVERRIDES, KEY_SET_VALUE);
        EXPECT_TRUE(overrides && overrides->set_string(target_.filename().wstring(), L"native"));
    }
    ~SystemProgramStandIn() {
        if (auto overrides = platform::win32::RegistryKey::open(HKEY_CURRENT_USER, WINE_OVERRIDES, KEY_SET_VALUE))
            (void)overrides->delete_value(target_.filename().wstring());
        std::error_code ec;
        std::filesystem::remove(target_, ec);
        if (had_original_) std::filesystem::rename(backup_, target_, ec);
    }
    SystemProgramStandIn(const SystemProgramStandIn&) = delete;
    SystemProgramStandIn& operator=(const SystemProgramStandIn&) = delete;

  private:
    static constexpr std::wstring_view WINE_OVERRIDES = L"Software\\Wine\\DllOverrides";

    std::filesystem::path target_;
    std::filesystem::path backup_;
    bool had_original_ = false;
};

// The JSON lines a stand-in appended to `path`.
inline std::vector<nlohmann::json> read_records(const std::filesystem::path& path) {
    std::vector<nlohmann::json> records;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) records.push_back(nlohmann::json::parse(line));
    return records;
}

// For programs that are started and not waited for: their records once `count` have come.
inline std::vector<nlohmann::json> wait_for_records(const std::filesystem::path& path, size_t count,
                                                    std::chrono::seconds bound = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        std::vector<nlohmann::json> records;
        try {
            records = read_records(path);
        } catch (const nlohmann::json::exception&) {
            // A line still being written.
        }
        if (records.size() >= count || std::chrono::steady_clock::now() > end) return records;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

inline std::vector<std::string> record_args(const nlohmann::json& record) {
    return record.at("args").get<std::vector<std::string>>();
}

}  // namespace halvoran::services_test
