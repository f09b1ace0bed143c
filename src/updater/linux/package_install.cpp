#include "updater/linux/package_install.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/log_scrub.h"
#include "core/process_flags.h"
#include "core/regular_file.h"
#include "core/shell_log.h"
#include "platform/child_process.h"
#include "platform/elevation.h"
#include "platform/paths.h"
#include "platform/posix/deb_installer.h"
#include "updater_download/update_download.h"
#include "updater_download/update_signature.h"

namespace halvoran::updater {
namespace {

namespace fs = std::filesystem;
namespace dl = updater_download;

// A minisign signature text is a few hundred bytes; the feed's base64 of it a little more.
constexpr std::size_t MAX_SIGNATURE_BYTES = 64 * 1024; /* 64 KiB */
constexpr std::size_t COPY_CHUNK_BYTES = 256 * 1024;   /* 256 KiB */

std::string errno_text(int error) {
    return std::strerror(error);
}

int refuse(std::string_view reason) {
    std::fprintf(stderr, "the update package was not installed: %.*s\n",
                 static_cast<int>(reason.size()), reason.data());
    return PACKAGE_REFUSED;
}

// A fresh directory that only root can enter or write, removed with what it holds when the
// install ends, however it ends.
class PrivateDirectory {
  public:
    explicit PrivateDirectory(const fs::path& root) {
        std::string pattern = (root / "halvoran-package-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~PrivateDirectory() {
        if (path_.empty()) return;
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    PrivateDirectory(const PrivateDirectory&) = delete;
    PrivateDirectory& operator=(const PrivateDirectory&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Copies the staged package into `into`, through descriptors: the staged file is never
// followed through a link and must be a regular file no larger than a package may be.
std::expected<core::FileDescriptor, std::string> copy_package(const fs::path& staged,
                                                              const fs::path& into) {
    auto source = core::open_regular_file(staged, O_RDONLY | O_NOFOLLOW);
    if (!source) return std::unexpected(fmt::format("{}: {}", staged.string(), source.error()));
    core::FileDescriptor copy(
        ::open(into.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (copy.get() < 0) return std::unexpected(errno_text(errno));
    std::string chunk(COPY_CHUNK_BYTES, '\0');
    uint64_t total = 0;
    for (;;) {
        auto n = core::read_some(*source, chunk);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        total += *n;
        if (total > dl::MAX_UPDATE_PACKAGE_BYTES)
            return std::unexpected(std::string(core::FILE_TOO_LARGE));
        if (auto written = core::write_all(copy, std::string_view(chunk.data(), *n)); !written)
            return std::unexpected(written.error());
    }
    if (auto synced = core::sync_file(copy); !synced) return std::unexpected(synced.error());
    if (::lseek(copy.get(), 0, SEEK_SET) != 0) return std::unexpected(errno_text(errno));
    return copy;
}

// One line in the user's shell log, written by the installer process, which keeps no log of
// its own open.
void log_line(std::string_view level, std::string_view event, std::string_view message) {
    auto dir = platform::app_log_dir();
    if (!dir) return;
    const auto line =
        core::serialize_log_line(core::unix_time_ms(), level, core::normalize_event_name(event),
                                 core::scrub_log_text(message));
    (void)core::append_log_line(*dir / core::SHELL_LOG_FILE_NAME, line, core::LOG_ROTATE_BYTES);
}

std::string trimmed(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

}  // namespace

int install_staged_package(const fs::path& staging, const PackageInstallSeams& seams) {
    if (!seams.machine_install) return refuse("the install cannot be checked");
    if (auto install = seams.machine_install(); !install) return refuse(install.error());
    if (!staging.is_absolute()) return refuse("the staging directory is not an absolute path");

    auto signature =
        core::read_regular_file(staging / platform::STAGED_SIGNATURE_NAME, MAX_SIGNATURE_BYTES);
    if (!signature) return refuse(fmt::format("the signature: {}", signature.error()));

    PrivateDirectory private_dir(seams.private_root);
    if (private_dir.path().empty())
        return refuse(fmt::format("no private folder in {}: {}", seams.private_root.string(),
                                  errno_text(errno)));
    const auto copy_path = private_dir.path() / platform::STAGED_PACKAGE_NAME;
    auto copy = copy_package(staging / platform::STAGED_PACKAGE_NAME, copy_path);
    if (!copy) return refuse(copy.error());
    // The copy is what dpkg reads, and nobody but root can change it from here on.
    if (auto verified = dl::verify_update_signature_fd(seams.config_json, copy->get(), *signature);
        !verified) {
        return refuse(verified.error());
    }
    copy->close();

    platform::ChildSpec spec;
    spec.program = seams.dpkg;
    spec.args = {"--install", copy_path.string()};
    // pkexec hands over a bare environment; dpkg and the maintainer scripts need a path.
    spec.env_overrides = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                          {"DEBIAN_FRONTEND", "noninteractive"}};
    auto run = platform::run_child_merged(spec);
    if (!run) {
        std::fprintf(stderr, "dpkg could not be run: %s\n", run.error().message.c_str());
        return PACKAGE_INSTALL_FAILED;
    }
    if (run->exit.code != 0) {
        std::fprintf(stderr, "dpkg did not install the update (exit code %d): %s\n",
                     run->exit.code.value_or(-1),
                     trimmed(platform::decode_utf8_lossy(run->output_bytes)).c_str());
        return PACKAGE_INSTALL_FAILED;
    }
    return PACKAGE_INSTALLED;
}

int run_update_installer(const fs::path& staging, const std::vector<std::string>& shell_args) {
    auto root = platform::machine_install_root();
    if (!root) {
        log_line("error", "update.install_failed",
                 fmt::format("desktop update not installed: {}", root.error()));
        return 1;
    }
    const auto shell = *root / "halvoran-desktop";
    int status = 1;
    auto elevated = platform::run_elevated_copy(
        shell, {std::string(core::PACKAGE_INSTALL_FLAG), staging.string()});
    if (!elevated) {
        log_line("error", "update.install_failed",
                 fmt::format("desktop update not installed: {}", elevated.error()));
    } else if (elevated->declined) {
        log_line("warn", "update.install_declined",
                 "desktop update not installed: the administrator prompt was declined");
    } else if (elevated->code != 0) {
        log_line("error", "update.install_failed",
                 fmt::format("desktop update not installed (exit code {}): {}",
                             elevated->code ? std::to_string(*elevated->code) : "none",
                             trimmed(elevated->output)));
    } else {
        log_line("info", "update.installed", "desktop update installed by the package tool");
        status = 0;
    }
    // The staging directory has served; one that stays is removed by a later start-up.
    std::error_code ignored;
    fs::remove_all(staging, ignored);

#ifdef HALVORAN_TEST_UPDATE_CA
    // Test builds only: the version a test made the old shell take itself for belongs to that
    // shell, not to the one installed in its place.
    ::unsetenv("HALVORAN_TEST_UPDATE_RUNNING_VERSION");
#endif
    // The installed shell, new or (when nothing was installed) the old one, with the old
    // shell's arguments: it takes the window hand-off, its web UI the update hand-off.
    platform::ChildSpec spec;
    spec.program = shell;
    spec.args = shell_args;
    if (auto started = platform::spawn_detached(spec); !started) {
        log_line("error", "update.restart_failed",
                 fmt::format("the installed shell could not be started: {}", started.error()));
        return 1;
    }
    return status;
}

}  // namespace halvoran::updater
