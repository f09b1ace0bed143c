// An installer for tests: keeps the package bytes and the command line it was given, and can be
// told to refuse the platform, to fail the start, to hold the install until released, or to
// report that the process is ending. With `takes_file` it takes the verified package as its
// file, reads the bytes through the descriptor it was given and, when it succeeds, takes the
// file out of the update cache, as such an installer does.
#pragma once

#include <unistd.h>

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
            if (request.package_file) {
                packages.push_back(read_through(*request.package_file));
            } else {
                packages.emplace_back(request.package.begin(), request.package.end());
            }
            command_lines.push_back(platform::installer_command_line(request));
            entered_ = true;
        }
        cv_.notify_all();
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return !hold || released_; });
        }
        if (start_error) return std::unexpected(*start_error);
        if (request.package_file) ::unlink(request.package_file->path.c_str());
        return handover;
    }
    bool takes_package_file() const override { return takes_file; }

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
        takes_file = false;
        packages.clear();
        command_lines.clear();
        entered_ = released_ = false;
    }

    std::optional<std::string> not_installable;
    std::optional<std::string> start_error;
    platform::InstallHandover handover = platform::InstallHandover::returned;
    bool hold = false;
    bool takes_file = false;
    std::vector<std::string> packages;
    std::vector<std::vector<std::string>> command_lines;

  private:
    static std::string read_through(const platform::VerifiedPackageFile& file) {
        std::string bytes;
        char chunk[65536];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(file.file->get(), chunk, sizeof chunk, at);
            if (n <= 0) return bytes;
            bytes.append(chunk, static_cast<size_t>(n));
            at += n;
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool released_ = false;
};

}  // namespace halvoran::updater_test
