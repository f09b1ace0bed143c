// An installer for tests: keeps the package bytes and the command line it was given, and can be
// told to refuse the platform, to fail the start, to hold the install until released, or to
// report that the process is ending.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/installer.h"

namespace halvoran::updater_test {

class RecordingInstaller final : public platform::UpdateInstaller {
  public:
    std::expected<void, std::string> check_installable() override {
        if (not_installable) return std::unexpected(*not_installable);
        return {};
    }

    std::expected<platform::InstallHandover, std::string> install(
        const platform::InstallRequest& request) override {
        {
            std::lock_guard lock(mutex_);
            packages.emplace_back(request.package.begin(), request.package.end());
            command_lines.push_back(platform::installer_command_line(request));
            entered_ = true;
        }
        cv_.notify_all();
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return !hold || released_; });
        }
        if (start_error) return std::unexpected(*start_error);
        return handover;
    }

    // For a held install: waits until it has been entered, and lets it go.
    void wait_until_entered() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return entered_; });
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        cv_.notify_all();
    }

    // Back to a fresh installer that installs and returns.
    void reset() {
        std::lock_guard lock(mutex_);
        not_installable.reset();
        start_error.reset();
        handover = platform::InstallHandover::returned;
        hold = false;
        packages.clear();
        command_lines.clear();
        entered_ = released_ = false;
    }

    std::optional<std::string> not_installable;
    std::optional<std::string> start_error;
    platform::InstallHandover handover = platform::InstallHandover::returned;
    bool hold = false;
    std::vector<std::string> packages;
    std::vector<std::vector<std::string>> command_lines;

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool released_ = false;
};

}  // namespace halvoran::updater_test
