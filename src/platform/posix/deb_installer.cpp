#include "platform/posix/deb_installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "core/process_flags.h"
#include "core/regular_file.h"
#include "platform/application.h"
#include "platform/elevation.h"
#include "platform/paths.h"
#include "platform/process_info.h"
#include "platform/staging_cleanup.h"

namespace halvoran::platform {
namespace {

namespace fs = std::filesystem;

std::string error_text(int error) {
    return std::strerror(error);
}

// A version is written into a directory name: anything but the characters of a semantic
// version becomes "_", so no name can leave the staging root.
std::string name_safe(std::string_view version) {
    std::string safe;
    for (char c : version) {
        const bool kept = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                          (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '+';
        safe.push_back(kept ? c : '_');
    }
    return safe.empty() ? std::string("unknown") : safe;
}

// Staged files are not flushed to disk: the installer reads them within moments (the root side
// makes its own synced copy), and a crash leaves a staging directory that a later start-up
// removes.
std::expected<void, std::string> write_new_file(const fs::path& path, std::string_view bytes) {
    core::FileDescriptor fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(error_text(errno));
    if (auto written = core::write_all(fd, bytes); !written) return written;
    return core::close_file(fd);
}

// Puts the verified package file at `staged`: moved when it can be, so its bytes are neither
// read nor written again; copied from the verified descriptor when the staging directory is on
// another file system. Either way what is staged is the file the check read: a moved file must
// still be the verified one once it is there.
std::expected<void, std::string> stage_package_file(const VerifiedPackageFile& package,
                                                    const fs::path& staged) {
    if (package.file == nullptr) return std::unexpected("the verified package is not open");
    constexpr size_t COPY_CHUNK_BYTES = 1024 * 1024; /* 1 MiB */
    auto facts = core::file_facts(*package.file);
    if (!facts) return std::unexpected(facts.error());
    if (::rename(package.path.c_str(), staged.c_str()) == 0) {
        if (core::identity_at(staged) != facts->identity)
            return std::unexpected("the staged package is not the verified file");
        return {};
    }
    if (errno != EXDEV) return std::unexpected(error_text(errno));
    core::FileDescriptor copy(
        ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (copy.get() < 0) return std::unexpected(error_text(errno));
    std::string chunk(COPY_CHUNK_BYTES, '\0');
    for (uint64_t offset = 0;;) {
        auto n = core::read_at(*package.file, chunk, offset);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        if (auto written = core::write_all(copy, std::string_view(chunk.data(), *n)); !written)
            return written;
        offset += *n;
    }
    (void)::unlink(package.path.c_str());
    return core::close_file(copy);
}

}  // namespace

std::vector<std::string> update_installer_arguments(const fs::path& staging,
                                                    const std::vector<std::string>& shell_args) {
    std::vector<std::string> args{std::string(core::UPDATE_INSTALLER_FLAG), staging.string()};
    args.insert(args.end(), shell_args.begin(), shell_args.end());
    return args;
}

std::expected<void, std::string> running_shell_is_machine_install() {
    auto root = machine_install_root();
    if (!root) return std::unexpected(root.error());
    const auto exe = executable_path();
    if (exe.empty()) return std::unexpected("the path of the running executable is unknown");
    auto resolved = canonical_path(exe);
    if (!resolved) return std::unexpected(resolved.error().message());
    auto resolved_root = canonical_path(*root);
    if (!resolved_root || resolved->parent_path() != *resolved_root) {
        return std::unexpected(
            fmt::format("updates install through the Halvoran package, whose shell is {}; this one "
                        "runs from {}",
                        (*root / "halvoran-desktop").string(), resolved->string()));
    }
    return check_administrator_owned(*resolved, administrator_owners());
}

DebInstaller::DebInstaller(Seams seams) : seams_(std::move(seams)) {}

std::expected<void, std::string> DebInstaller::check_installable() {
    if (!seams_.installed_shell) return std::unexpected("the installed shell cannot be checked");
    return seams_.installed_shell();
}

std::expected<InstallHandover, std::string> DebInstaller::install(const InstallRequest& request) {
    if (auto installed = check_installable(); !installed) return std::unexpected(installed.error());
    auto staging_root = seams_.staging_root ? seams_.staging_root() : std::nullopt;
    if (!staging_root) return std::unexpected("the cache directory is unknown");
    // Private all the way: the start-up clean-up only touches a staging root of mode 0700.
    std::error_code ec;
    fs::create_directories(*staging_root, ec);
    if (::chmod(staging_root->c_str(), 0700) != 0) return std::unexpected(error_text(errno));

    // "Halvoran-<version>-updater-XXXXXX": the name the start-up clean-up removes once no
    // installer process holds it, whatever became of the installer.
    std::string pattern =
        (*staging_root / fmt::format("{}{}{}XXXXXX", UPDATER_STAGING_PREFIX,
                                     name_safe(request.version), UPDATER_STAGING_MARKER))
            .string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(error_text(errno));
    const fs::path staging(pattern);
    auto fail = [&](std::string text) -> std::expected<InstallHandover, std::string> {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        return std::unexpected(std::move(text));
    };
    if (!request.package_file) return fail("the verified package is not open");
    if (auto staged = stage_package_file(*request.package_file, staging / STAGED_PACKAGE_NAME);
        !staged)
        return fail(staged.error());
    if (auto written = write_new_file(staging / STAGED_SIGNATURE_NAME, request.signature); !written)
        return fail(written.error());

    const auto exe = seams_.executable ? seams_.executable() : fs::path();
    if (exe.empty()) return fail("the path of the running executable is unknown");
    if (!seams_.hand_over) return fail("nothing can start the installer");
    if (auto started =
            seams_.hand_over(exe.string(), update_installer_arguments(staging, request.shell_args));
        !started) {
        return fail(fmt::format("the installer could not be started: {}", started.error()));
    }
    return InstallHandover::process_ends;
}

UpdateInstaller& platform_update_installer() {
    // Never destroyed: an install may still be handing over while the process exits.
    static auto* installer = new DebInstaller(DebInstaller::Seams{
        .staging_root = updater_staging_dir,
        .installed_shell = running_shell_is_machine_install,
        .executable = executable_path,
        .hand_over = [](const std::string& program,
                        const std::vector<std::string>& args) -> std::expected<void, std::string> {
            auto* application = app();
            if (application == nullptr) return std::unexpected("the application is not running");
            return application->hand_over_to(program, args);
        },
    });
    return *installer;
}

std::optional<std::filesystem::path> updater_staging_dir() {
    auto cache = app_cache_dir();
    if (!cache) return std::nullopt;
    return *cache / "updater-staging";
}

}  // namespace halvoran::platform
