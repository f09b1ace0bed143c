#include "updater/linux/package_install.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "core/regular_file.h"
#include "platform/posix/deb_installer.h"
#include "updater_download/update_download.h"
#include "updater_download/update_signature.h"

namespace halvoran::updater {
namespace {

namespace fs = std::filesystem;
namespace dl = updater_download;

using platform::STAGED_PACKAGE_NAME;
using platform::STAGED_SIGNATURE_NAME;
using platform::STAGED_SIGNATURE_MAX_BYTES;
constexpr size_t COPY_CHUNK_BYTES = 256 * 1024;     /* 256 KiB */
// What is kept of a package tool's output: its end, where apt says why it stopped.
constexpr uint64_t MAX_TOOL_OUTPUT_BYTES = 1024 * 1024; /* 1 MiB */
constexpr int EXEC_FAILED_EXIT_CODE = 127;
// How apt says, while it waits, that another package tool holds the lock.
constexpr std::string_view LOCK_WAITING = "Waiting for cache lock";

std::string errno_text(int error) {
    return std::strerror(error);
}

struct Refusal {
    int code;
    std::string reason;
};

int report(const Refusal& refusal) {
    std::fprintf(stderr, "%s\n", refusal.reason.c_str());
    return refusal.code;
}
Refusal refused(std::string reason) {
    return {PACKAGE_REFUSED, std::move(reason)};
}
Refusal failed(std::string reason) {
    return {PACKAGE_INSTALL_FAILED, std::move(reason)};
}
Refusal not_for_this_install(std::string reason) {
    return {PACKAGE_NOT_FOR_THIS_INSTALL, std::move(reason)};
}

struct Limit {
    int resource;
    rlim_t soft;
    rlim_t hard;
};
// What a fresh root login gets: no cap on file sizes, memory or time (an install writes files
// of any size and may take long), no core files, the usual stack and descriptor counts.
constexpr rlim_t STACK_BYTES = 8 * 1024 * 1024; /* 8 MiB */
constexpr Limit PACKAGE_TOOL_LIMITS[] = {
    {RLIMIT_FSIZE, RLIM_INFINITY, RLIM_INFINITY},
    {RLIMIT_CPU, RLIM_INFINITY, RLIM_INFINITY},
    {RLIMIT_DATA, RLIM_INFINITY, RLIM_INFINITY},
    {RLIMIT_AS, RLIM_INFINITY, RLIM_INFINITY},
    {RLIMIT_STACK, STACK_BYTES, RLIM_INFINITY},
    {RLIMIT_CORE, 0, RLIM_INFINITY},
    {RLIMIT_NOFILE, 1024, 524288},
    {RLIMIT_NPROC, RLIM_INFINITY, RLIM_INFINITY},
    {RLIMIT_LOCKS, RLIM_INFINITY, RLIM_INFINITY},
};

// A program started by someone without root's rights cannot raise its hard limits; it goes as
// far as they let it.
void apply_limit(const Limit& limit) {
    rlimit wanted{limit.soft, limit.hard};
    if (::setrlimit(limit.resource, &wanted) == 0) return;
    rlimit now{};
    if (::getrlimit(limit.resource, &now) != 0) return;
    now.rlim_cur = std::min(limit.soft, now.rlim_max);
    (void)::setrlimit(limit.resource, &now);
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The output of a tool that succeeded, as lines without their ends.
std::vector<std::string> output_lines(const ToolRun& run) {
    std::vector<std::string> lines;
    for (auto line : lines_of(run.output)) lines.push_back(trimmed(line));
    return lines;
}

// Opens a file of the staging folder for reading: by its name in that folder, never through a
// link, and only a regular file of the caller's own, with no other name, of at most
// `max_bytes`. Root may open anything: a hard link to a file the caller may not read (one made
// wherever fs.protected_hardlinks is off) must not be read, let alone copied, in their name.
std::expected<core::FileDescriptor, std::string> open_staged(int folder, std::string_view name,
                                                             uint64_t max_bytes,
                                                             std::string_view what, uid_t caller) {
    core::FileDescriptor file(::openat(folder, std::string(name).c_str(),
                                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno == ELOOP) return std::unexpected(fmt::format("the staged {} is a link", what));
        return std::unexpected(fmt::format("the staged {}: {}", what, errno_text(errno)));
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        return std::unexpected(fmt::format("the staged {}: {}", what, errno_text(errno)));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(fmt::format("the staged {} is not a regular file", what));
    if (st.st_uid != caller)
        return std::unexpected(
            fmt::format("the staged {} belongs to user {}, not to the user who asked ({})", what,
                        st.st_uid, caller));
    if (st.st_nlink != 1)
        return std::unexpected(fmt::format(
            "the staged {} has {} names (hard links); only a file of its own is installed", what,
            st.st_nlink));
    if (static_cast<uint64_t>(st.st_size) > max_bytes)
        return std::unexpected(fmt::format(
            "the staged {} is larger than it may be ({} bytes at most)", what, max_bytes));
    return file;
}

// Reads at most `max_bytes` from the descriptor's position to its end; a file that grew past
// the cap meanwhile is refused as well.
std::expected<std::string, std::string> read_capped(const core::FileDescriptor& file,
                                                    uint64_t max_bytes) {
    std::string bytes;
    std::string chunk(16 * 1024, '\0');
    for (;;) {
        auto n = core::read_some(file, chunk);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return bytes;
        if (bytes.size() + *n > max_bytes)
            return std::unexpected(std::string(core::FILE_TOO_LARGE));
        bytes.append(chunk.data(), *n);
    }
}

// A fresh folder in `root` that only root may enter: the copy in it is nobody else's to read
// until it has been verified.
std::expected<fs::path, std::string> make_private_folder(const fs::path& root) {
    std::string pattern = (root / "halvoran-package-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(errno_text(errno));
    if (::chmod(pattern.c_str(), 0700) != 0) {
        const int error = errno;
        ::rmdir(pattern.c_str());
        return std::unexpected(errno_text(error));
    }
    return fs::path(pattern);
}

// The install's private folder (made here, or the one made for it before the root side left
// the terminal), removed with what it holds when the install ends, however it ends.
class PrivateFolder {
  public:
    PrivateFolder(const fs::path& root, const fs::path& made) {
        if (!made.empty()) {
            path_ = made;
            return;
        }
        auto folder = make_private_folder(root);
        if (folder)
            path_ = std::move(*folder);
        else
            error_ = folder.error();
    }
    ~PrivateFolder() {
        if (path_.empty()) return;
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    const fs::path& path() const { return path_; }
    const std::string& error() const { return error_; }

  private:
    fs::path path_;
    std::string error_;
};

// Once verified, the copy is a package anyone may have: others may pass through the folder to
// it (apt reads a local package as its own unprivileged user) but cannot list the folder, and
// neither it nor the copy can be changed by them.
std::expected<void, std::string> open_to_package_tool(const fs::path& folder,
                                                      const core::FileDescriptor& copy) {
    if (::fchmod(copy.get(), 0644) != 0 || ::chmod(folder.c_str(), 0711) != 0)
        return std::unexpected(errno_text(errno));
    return {};
}

// Copies the staged package into `into` (a new file of root's alone, never through a link),
// flushed and rewound: the copy is what the signature check reads and the package tool installs.
std::expected<core::FileDescriptor, std::string> copy_package(const core::FileDescriptor& source,
                                                              const fs::path& into) {
    core::FileDescriptor copy(
        ::open(into.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (copy.get() < 0) return std::unexpected(errno_text(errno));
    std::string chunk(COPY_CHUNK_BYTES, '\0');
    uint64_t total = 0;
    for (;;) {
        auto n = core::read_some(source, chunk);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        total += *n;
        // It may grow after its size was checked.
        if (total > dl::MAX_UPDATE_PACKAGE_BYTES)
            return std::unexpected(std::string(core::FILE_TOO_LARGE));
        if (auto written = core::write_all(copy, std::string_view(chunk.data(), *n)); !written)
            return std::unexpected(written.error());
    }
    if (::fchmod(copy.get(), 0600) != 0) return std::unexpected(errno_text(errno));
    if (auto synced = core::sync_file(copy); !synced) return std::unexpected(synced.error());
    if (::lseek(copy.get(), 0, SEEK_SET) != 0) return std::unexpected(errno_text(errno));
    return copy;
}

struct PackageFields {
    std::string package, version, architecture;
};

std::expected<PackageFields, Refusal> read_package_fields(const RootSideSystem& system,
                                                          const fs::path& copy) {
    auto run = run_package_tool(
        system.dpkg_deb,
        {"--show", "--showformat=${Package}\\n${Version}\\n${Architecture}\\n", copy.string()});
    if (!run) return std::unexpected(failed(run.error()));
    const auto lines = output_lines(*run);
    if (run->exit.code != 0 || lines.size() < 3)
        return std::unexpected(
            refused(fmt::format("the package's control fields cannot be read ({}): {}",
                                describe_tool_end("dpkg-deb", run->exit), trimmed(run->output))));
    return PackageFields{lines[0], lines[1], lines[2]};
}

// How dpkg holds our package now.
std::expected<InstalledPackage, Refusal> installed_package(const RootSideSystem& system) {
    auto run = run_package_tool(
        system.dpkg_query,
        {"--show", "--showformat=${db:Status-Abbrev}\\n${Version}\\n", std::string(PACKAGE_NAME)});
    if (!run) return std::unexpected(failed(run.error()));
    const auto lines = output_lines(*run);
    if (run->exit.code != 0 || lines.size() < 2)
        return std::unexpected(refused(fmt::format("{} is not installed", PACKAGE_NAME)));
    auto state = installed_package_state(lines[0], lines[1]);
    if (!state) return std::unexpected(refused(state.error()));
    return *state;
}

std::expected<bool, Refusal> is_newer(const RootSideSystem& system, const std::string& offered,
                                      const std::string& installed) {
    auto run = run_package_tool(system.dpkg, {"--compare-versions", offered, "gt", installed});
    if (!run) return std::unexpected(failed(run.error()));
    if (run->exit.code == 0) return true;
    if (run->exit.code == 1) return false;
    return std::unexpected(refused(
        fmt::format("the version {} cannot be compared: {}", offered, trimmed(run->output))));
}

// What the package system needs when an earlier dpkg run was cut short: apt refuses every
// install until dpkg has finished its journal, and then installs our package over what was
// left of it.
constexpr std::string_view DPKG_INTERRUPTED = "dpkg was interrupted";
constexpr std::string_view REPAIR_COMMANDS =
    "run \"sudo dpkg --configure -a\", then \"sudo apt-get install -f\", in a terminal";

std::expected<void, Refusal> install_with_apt(const RootSideSystem& system, const fs::path& copy) {
    // Whatever the package needs comes along, nothing it only recommends; nothing is ever
    // removed for it; a package tool that holds the lock is waited for, a bounded time.
    auto run = run_package_tool(
        system.apt_get,
        {"install", "--yes", "--quiet", "--no-install-recommends", "--no-remove", "-o",
         fmt::format("DPkg::Lock::Timeout={}", system.lock_wait.count()), copy.string()});
    if (!run) return std::unexpected(failed(run.error()));
    if (run->exit.code == 0) return {};
    if (auto lock = apt_lock_failure(run->output); lock && run->exit.code) {
        return std::unexpected(failed(fmt::format(
            "another program is installing or removing software{}; try the update again once it "
            "has finished",
            lock->holder.empty() ? std::string() : fmt::format(" ({})", lock->holder))));
    }
    if (run->output.find(DPKG_INTERRUPTED) != std::string::npos)
        return std::unexpected(failed(
            fmt::format("an earlier install of software was cut short, and the package system "
                        "must finish it first: {}; then try the update again",
                        REPAIR_COMMANDS)));
    return std::unexpected(failed(
        fmt::format("the package tool did not install the update ({}): {}",
                    describe_tool_end("apt-get", run->exit), apt_failure_reason(run->output))));
}

std::expected<void, Refusal> install(const fs::path& staging, uid_t caller,
                                     const RootSideSystem& system) {
    if (!system.own_install) return std::unexpected(refused("the install cannot be checked"));
    if (auto own = system.own_install(); !own) return std::unexpected(refused(own.error()));
    if (!staging.is_absolute())
        return std::unexpected(refused(
            fmt::format("the staging folder {} is not an absolute path", staging.string())));

    // The folder itself, not a link to one, and the asking user's: nobody else's download is
    // installed in their name.
    core::FileDescriptor folder(
        ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0)
        return std::unexpected(refused(fmt::format(
            "the staging folder {}: {}", staging.string(),
            errno == ELOOP || errno == ENOTDIR ? std::string("not a folder") : errno_text(errno))));
    struct stat st {};
    if (::fstat(folder.get(), &st) != 0)
        return std::unexpected(
            refused(fmt::format("the staging folder {}: {}", staging.string(), errno_text(errno))));
    if (st.st_uid != caller)
        return std::unexpected(refused(
            fmt::format("the staging folder {} belongs to user {}, not to the user who asked ({})",
                        staging.string(), st.st_uid, caller)));

    auto signature_file =
        open_staged(folder.get(), STAGED_SIGNATURE_NAME, STAGED_SIGNATURE_MAX_BYTES, "signature", caller);
    if (!signature_file) return std::unexpected(refused(signature_file.error()));
    auto signature = read_capped(*signature_file, STAGED_SIGNATURE_MAX_BYTES);
    if (!signature)
        return std::unexpected(refused(fmt::format("the staged signature: {}", signature.error())));
    auto staged = open_staged(folder.get(), STAGED_PACKAGE_NAME, dl::MAX_UPDATE_PACKAGE_BYTES,
                              "package", caller);
    if (!staged) return std::unexpected(refused(staged.error()));

    PrivateFolder private_folder(system.private_root, system.private_folder);
    if (!private_folder.error().empty())
        return std::unexpected(failed(fmt::format(
            "no private folder in {}: {}", system.private_root.string(), private_folder.error())));
    const auto copy_path = private_folder.path() / STAGED_PACKAGE_NAME;
    auto copy = copy_package(*staged, copy_path);
    if (!copy) {
        if (copy.error() == core::FILE_TOO_LARGE)
            return std::unexpected(refused("the staged package is larger than a package may be"));
        return std::unexpected(failed(
            fmt::format("the package could not be copied for the install: {}", copy.error())));
    }
    staged->close();
    // From here on only the copy counts, and nobody but root can change it.
    if (auto verified = dl::verify_update_signature_fd(system.config_json, copy->get(), *signature);
        !verified)
        return std::unexpected(refused(verified.error()));
    if (auto opened = open_to_package_tool(private_folder.path(), *copy); !opened)
        return std::unexpected(failed(
            fmt::format("the package could not be prepared for the install: {}", opened.error())));
    copy->close();

    auto fields = read_package_fields(system, copy_path);
    if (!fields) return std::unexpected(fields.error());
    if (fields->package != PACKAGE_NAME)
        return std::unexpected(not_for_this_install(
            fmt::format("the package is {}, not {}", fields->package, PACKAGE_NAME)));
    if (fields->architecture != system.architecture)
        return std::unexpected(not_for_this_install(fmt::format(
            "the package is built for {}, not for {}", fields->architecture, system.architecture)));
    auto installed = installed_package(system);
    if (!installed) return std::unexpected(installed.error());
    auto newer = is_newer(system, fields->version, installed->version);
    if (!newer) return std::unexpected(newer.error());
    if (!*newer)
        return std::unexpected(not_for_this_install(
            fmt::format("the package is version {}, which is not newer than the installed {}",
                        fields->version, installed->version)));

    if (auto done = install_with_apt(system, copy_path); !done) return done;
    auto now = installed_package(system);
    if (!now || now->version != fields->version)
        return std::unexpected(
            failed(fmt::format("the package tool finished, but {} {} is not what is installed now",
                               PACKAGE_NAME, fields->version)));
    if (!now->whole)
        return std::unexpected(
            failed(fmt::format("the package tool finished, but {} {} was not set up completely; {}",
                               PACKAGE_NAME, fields->version, REPAIR_COMMANDS)));
    return {};
}

}  // namespace

std::optional<uid_t> parse_caller_uid(const char* text) {
    if (text == nullptr || *text == '\0') return std::nullopt;
    uint64_t value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(*c - '0');
        if (value > static_cast<uid_t>(-1) - 1) return std::nullopt;
    }
    return static_cast<uid_t>(value);
}

std::vector<std::string> package_tool_environment() {
    // English output (the root side reads apt's messages), no dialog of any kind, no pager,
    // and root's own home and search path.
    return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "LC_ALL=C.UTF-8",
            "DEBIAN_FRONTEND=noninteractive", "APT_LISTCHANGES_FRONTEND=none"};
}

std::expected<void, std::string> use_package_tool_limits() {
    for (const auto& limit : PACKAGE_TOOL_LIMITS) apply_limit(limit);
    rlimit file_size{};
    if (::getrlimit(RLIMIT_FSIZE, &file_size) != 0) return std::unexpected(errno_text(errno));
    if (file_size.rlim_cur != RLIM_INFINITY)
        return std::unexpected(fmt::format(
            "the file-size limit this program was started with ({} bytes) cannot be lifted, and "
            "the package tool would stop half-way under it",
            file_size.rlim_cur));
    return {};
}

std::expected<ToolRun, std::string> run_package_tool(const fs::path& program,
                                                     const std::vector<std::string>& args) {
    // Written to a file in memory, never a pipe: a daemon that a maintainer script starts may
    // keep the descriptor open long after the tool has ended, and a writer never waits for us.
    core::FileDescriptor output(::memfd_create("package-tool-output", MFD_CLOEXEC));
    if (output.get() < 0) return std::unexpected(errno_text(errno));
    int exec_report[2];
    if (::pipe2(exec_report, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    core::FileDescriptor report_read(exec_report[0]), report_write(exec_report[1]);

    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    auto env_text = package_tool_environment();
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(errno_text(errno));
    if (pid == 0) {
        (void)::setpriority(PRIO_PROCESS, 0, 0);
        ::umask(022);
        (void)use_package_tool_limits();
        for (int sig = 1; sig < NSIG; ++sig) (void)::signal(sig, SIG_DFL);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        int null = ::open("/dev/null", O_RDONLY);
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(output.get(), 1) < 0 ||
            ::dup2(output.get(), 2) < 0 || ::chdir("/") != 0) {
            const int error = errno;
            (void)!::write(report_write.get(), &error, sizeof error);
            ::_exit(EXEC_FAILED_EXIT_CODE);
        }
        // Nothing else of this process reaches the tool; the report pipe (descriptor 3, closed
        // by a successful exec) tells the parent why an exec failed.
        if (report_write.get() != 3 && ::dup3(report_write.get(), 3, O_CLOEXEC) < 0)
            ::_exit(EXEC_FAILED_EXIT_CODE);
        ::closefrom(4);
        ::execve(argv[0], argv.data(), envp.data());
        const int error = errno;
        (void)!::write(3, &error, sizeof error);
        ::_exit(EXEC_FAILED_EXIT_CODE);
    }
    report_write.close();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(errno_text(errno));
    }
    int child_error = 0;
    if (::read(report_read.get(), &child_error, sizeof child_error) == sizeof child_error)
        return std::unexpected(
            fmt::format("cannot run {}: {}", program.string(), errno_text(child_error)));

    ToolRun run;
    if (WIFEXITED(status)) run.exit.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.exit.signal = WTERMSIG(status);
    struct stat st {};
    if (::fstat(output.get(), &st) == 0) {
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        const uint64_t from = size > MAX_TOOL_OUTPUT_BYTES ? size - MAX_TOOL_OUTPUT_BYTES : 0;
        run.output.resize(size - from);
        auto n = core::read_at(output, run.output, from);
        run.output.resize(n ? *n : 0);
    }
    return run;
}

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

std::string describe_tool_end(std::string_view tool, const ToolExit& exit) {
    if (exit.signal) {
        const char* name = ::sigabbrev_np(*exit.signal);
        return fmt::format("{} was ended by signal {} (SIG{})", tool, *exit.signal,
                           name ? name : "?");
    }
    if (exit.code) return fmt::format("{} ended with exit code {}", tool, *exit.code);
    return fmt::format("{} ended in an unknown way", tool);
}

std::optional<AptLockFailure> apt_lock_failure(std::string_view output) {
    constexpr std::string_view HELD = "It is held by ";
    constexpr std::string_view GAVE_UP[] = {"Could not get lock",
                                            "Unable to acquire the dpkg frontend lock",
                                            "Unable to lock the administration directory"};
    bool gave_up = false;
    std::string holder;
    for (auto line : lines_of(output)) {
        if (line.starts_with("E: "))
            for (auto words : GAVE_UP) gave_up = gave_up || line.find(words) != line.npos;
        if (const auto at = line.find(HELD); at != line.npos) {
            // "… It is held by process 4242 (apt-get)..." while it waits, "…(apt-get)" in the
            // error: the holder without the dots.
            auto named = std::string_view(line).substr(at + HELD.size());
            while (!named.empty() &&
                   (named.back() == '.' || named.back() == ' ' || named.back() == '\r'))
                named.remove_suffix(1);
            if (!named.empty()) holder = std::string(named);
        }
    }
    if (!gave_up) return std::nullopt;
    return AptLockFailure{holder};
}

std::expected<InstalledPackage, std::string> installed_package_state(std::string_view status,
                                                                     std::string_view version) {
    const std::string abbrev = trimmed(status);
    const auto shown = [&] { return fmt::format("dpkg status \"{}\"", abbrev); };
    if (abbrev.size() < 2 || abbrev[1] == 'n' || abbrev[1] == 'c' || version.empty())
        return std::unexpected(fmt::format("{} is not installed", PACKAGE_NAME));
    const char wanted = abbrev[0];
    const char state = abbrev[1];
    const bool reinstall_required = abbrev.size() > 2 && abbrev[2] == 'R';
    if (wanted == 'h')
        return std::unexpected(
            fmt::format("the administrator holds {} (apt-mark hold); updates of it are not "
                        "installed until the hold is released",
                        PACKAGE_NAME));
    if (wanted != 'i')
        return std::unexpected(
            fmt::format("{} is selected for removal ({}); updates of it are not installed",
                        PACKAGE_NAME, shown()));
    // Installed, or left half-way by an install that failed or was cut short: the next
    // package is installed over it, which is what mends it.
    constexpr std::string_view MENDED_BY_AN_INSTALL = "iUHFWt";
    if (MENDED_BY_AN_INSTALL.find(state) == std::string_view::npos)
        return std::unexpected(fmt::format("{} is in a state dpkg cannot install over ({}); {}",
                                           PACKAGE_NAME, shown(), REPAIR_COMMANDS));
    return InstalledPackage{std::string(version), state == 'i' && !reinstall_required};
}

int run_apart_from_terminal(const fs::path& private_root,
                            const std::function<int(const fs::path&)>& work) {
    // What a terminal sends its foreground process group (Ctrl+C, Ctrl+\, Ctrl+Z, a hang-up,
    // a background write) and what a closing terminal emulator sends. pkexec started from an
    // interactive shell leads that group, so setsid() would fail here; the child leaves it.
    // Ignored before the fork, so the child is safe from them until it has left.
    constexpr int TERMINAL_SIGNALS[] = {SIGINT,  SIGQUIT, SIGTSTP, SIGTTIN,
                                        SIGTTOU, SIGHUP,  SIGTERM};
    for (int sig : TERMINAL_SIGNALS) std::signal(sig, SIG_IGN);
    auto folder = make_private_folder(private_root);
    if (!folder)
        return report(failed(
            fmt::format("no private folder in {}: {}", private_root.string(), folder.error())));
    const auto remove_folder = [&] {
        std::error_code ignored;
        fs::remove_all(*folder, ignored);
    };
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        remove_folder();
        return report(failed(fmt::format("cannot start the install: {}", errno_text(error))));
    }
    if (child == 0) {
        if (::setsid() < 0) {
            const int error = errno;
            (void)report(failed(
                fmt::format("cannot leave the asking terminal's session: {}", errno_text(error))));
            ::_exit(PACKAGE_INSTALL_FAILED);
        }
        for (int sig : TERMINAL_SIGNALS) std::signal(sig, SIG_DFL);
        const int code = work(*folder);
        std::fflush(nullptr);
        ::_exit(code);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        remove_folder();
        return report(
            failed(fmt::format("the install could not be waited for: {}", errno_text(error))));
    }
    remove_folder();
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    const char* name = ::sigabbrev_np(sig);
    return report(failed(fmt::format(
        "the install was ended by signal {} (SIG{}) before it finished", sig, name ? name : "?")));
}

std::string apt_failure_reason(std::string_view output) {
    std::vector<std::string> said;
    bool in_unmet = false;
    bool in_dpkg_error = false;
    for (auto line : lines_of(output)) {
        if (line.find("have unmet dependencies:") != std::string_view::npos) {
            in_unmet = true;
            continue;
        }
        if (in_unmet && !line.empty() && line.front() == ' ') {
            said.push_back(trimmed(line));
            continue;
        }
        in_unmet = false;
        // What dpkg says when a maintainer script fails, on two lines: "dpkg: error processing
        // package P (--install):" and, indented, what failed.
        if (in_dpkg_error && !line.empty() && line.front() == ' ') {
            said.back() += " " + trimmed(line);
            in_dpkg_error = false;
            continue;
        }
        in_dpkg_error = line.starts_with("dpkg: error processing");
        if (in_dpkg_error) said.push_back(trimmed(line));
        if (line.starts_with("E: ")) said.push_back(trimmed(line.substr(3)));
    }
    if (said.empty()) {
        const auto lines = lines_of(output);
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            if (auto text = trimmed(*it); !text.empty() && !text.starts_with(LOCK_WAITING))
                return text;
        return "it said nothing";
    }
    std::string joined;
    for (const auto& part : said) {
        if (!joined.empty()) joined += "; ";
        joined += part;
    }
    return joined;
}

int install_staged_package(const fs::path& staging, uid_t caller, const RootSideSystem& system) {
    if (auto done = install(staging, caller, system); !done) return report(done.error());
    return PACKAGE_INSTALLED;
}

}  // namespace halvoran::updater
