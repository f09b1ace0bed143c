#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/runtime.h"
#include "platform/event_loop.h"

extern char** environ;

namespace halvoran::platform {

namespace {

std::string errno_text(int err) {
    return std::generic_category().message(err);
}

// A descriptor that closes itself.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

std::expected<Pipe, std::string> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

std::expected<Fd, std::string> open_dev_null(int flags) {
    int fd = ::open("/dev/null", flags | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_text(errno));
    return Fd(fd);
}

void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The child's environment: this process's own, with the overrides replacing or adding entries.
// Read from `environ` because the shell never changes its own environment.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        auto name = text.substr(0, text.find('='));
        bool overridden = false;
        for (const auto& [key, value] : overrides) {
            if (key == name) {
                overridden = true;
                break;
            }
        }
        if (!overridden) env.emplace_back(text);
    }
    for (const auto& [key, value] : overrides) env.push_back(key + "=" + value);
    return env;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

// posix_spawn attributes and file actions, released on every path.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Where a started child runs: leading a process group of its own, in a session of its own, or
// in ours and our group like any program a shell starts.
enum class Grouping { own_group, own_session, inherited };

// Starts the program with the three given descriptors as its standard streams (-1: ours).
std::expected<pid_t, std::string> spawn(const ChildSpec& spec, int in_fd, int out_fd, int err_fd,
                                        Grouping grouping) {
    if (!spec.program.is_absolute())
        return std::unexpected("the program path is not absolute: " + spec.program.string());

    SpawnSetup setup;
    if (in_fd >= 0) posix_spawn_file_actions_adddup2(&setup.actions, in_fd, STDIN_FILENO);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&setup.actions, out_fd, STDOUT_FILENO);
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&setup.actions, err_fd, STDERR_FILENO);
    // Descriptors that other code opened without close-on-exec must not leak either.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (grouping == Grouping::own_session) flags |= POSIX_SPAWN_SETSID;
    if (grouping == Grouping::own_group) flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setflags(&setup.attr, flags);
    if (grouping == Grouping::own_group) posix_spawnattr_setpgroup(&setup.attr, 0);
    // Ignored signals survive exec; the child must not inherit our SIGPIPE and SIGXFSZ
    // settings, nor the signal mask of whichever pool thread started it.
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&setup.attr, &none);

    std::string program = spec.program.string();
    std::vector<std::string> argv_text;
    argv_text.reserve(spec.args.size() + 1);
    argv_text.push_back(program);
    for (const auto& arg : spec.args) argv_text.push_back(arg);
    auto env_text = child_environment(spec.env_overrides);
    auto argv = pointers_to(argv_text);
    auto envp = pointers_to(env_text);

    pid_t pid = -1;
    int rc =
        ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    if (rc != 0) return std::unexpected(errno_text(rc));
    return pid;
}

ChildExit exit_from_status(int status) {
    ChildExit exit;
    if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
    return exit;
}

// Returns the status once the child has ended, nothing while it runs.
std::expected<std::optional<int>, std::string> try_reap(pid_t pid) {
    while (true) {
        int status = 0;
        pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) return status;
        if (got == 0) return std::nullopt;
        if (errno == EINTR) continue;
        return std::unexpected(errno_text(errno));
    }
}

void reap_blocking(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Through syscall(): the glibc 2.36 header declares pidfd_open without C linkage.
int open_pidfd(pid_t pid) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

void kill_group(pid_t pid) {
    ::kill(-pid, SIGKILL);
    // The child may have left its group; it is still ours to end.
    ::kill(pid, SIGKILL);
}

// Reads what the pipe holds right now; closes it at end of file. Returns an error text when the
// read fails.
std::optional<std::string> drain(Fd& fd, std::string& into) {
    char buffer[65536];
    while (fd.valid()) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) {
            fd.reset();
            break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        int err = errno;
        fd.reset();
        return errno_text(err);
    }
    return std::nullopt;
}

}  // namespace

void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGPIPE, &action, nullptr);
    });
}

void ignore_file_size_signal() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGXFSZ, &action, nullptr);
}

std::expected<ChildOutput, ChildError> run_child(const ChildSpec& spec,
                                                 const ChildRunOptions& options) {
    ignore_sigpipe();
    auto start_error = [](std::string message) {
        return std::unexpected(ChildError{ChildFailure::start, std::move(message)});
    };

    auto out_pipe = make_pipe();
    if (!out_pipe) return start_error(out_pipe.error());
    auto err_pipe = make_pipe();
    if (!err_pipe) return start_error(err_pipe.error());
    Fd child_in;
    Fd input_writer;
    if (spec.input) {
        auto in_pipe = make_pipe();
        if (!in_pipe) return start_error(in_pipe.error());
        child_in = std::move(in_pipe->read);
        input_writer = std::move(in_pipe->write);
    } else {
        auto null_in = open_dev_null(O_RDONLY);
        if (!null_in) return start_error(null_in.error());
        child_in = std::move(*null_in);
    }

    auto pid = spawn(spec, child_in.get(), out_pipe->write.get(), err_pipe->write.get(),
                     Grouping::own_group);
    child_in.reset();
    out_pipe->write.reset();
    err_pipe->write.reset();
    if (!pid) return start_error(pid.error());

    Fd out_reader = std::move(out_pipe->read);
    Fd err_reader = std::move(err_pipe->read);
    set_nonblocking(out_reader.get());
    set_nonblocking(err_reader.get());
    if (input_writer.valid()) set_nonblocking(input_writer.get());
    // A pidfd lets a run without a deadline sleep in poll until something happens; without one
    // (older kernels) the loop looks at the child every poll interval.
    Fd exit_notice(open_pidfd(*pid));

    ChildOutput output;
    std::string_view pending_input = spec.input ? std::string_view(*spec.input) : "";
    std::optional<std::string> input_error;
    auto fail_and_reap = [&](ChildFailure kind, std::string message) {
        kill_group(*pid);
        reap_blocking(*pid);
        return std::unexpected(ChildError{kind, std::move(message)});
    };

    while (true) {
        auto reaped = try_reap(*pid);
        if (!reaped) return fail_and_reap(ChildFailure::wait, reaped.error());
        if (*reaped) {
            output.exit = exit_from_status(**reaped);
            // Everything the child wrote before it ended is in the pipes now; anything a
            // grandchild writes later is not part of this run.
            if (auto e = drain(out_reader, output.stdout_bytes))
                return std::unexpected(ChildError{ChildFailure::wait, *e});
            if (auto e = drain(err_reader, output.stderr_bytes))
                return std::unexpected(ChildError{ChildFailure::wait, *e});
            if (!input_error && input_writer.valid() && !pending_input.empty())
                input_error = errno_text(EPIPE);
            break;
        }

        int timeout_ms = -1;
        if (options.deadline) {
            auto now = std::chrono::steady_clock::now();
            if (now >= *options.deadline) {
                kill_group(*pid);
                reap_blocking(*pid);
                return std::unexpected(ChildError{ChildFailure::deadline, "deadline passed"});
            }
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*options.deadline - now);
            timeout_ms = static_cast<int>(std::min(left, options.poll_interval).count());
        } else if (!exit_notice.valid()) {
            timeout_ms = static_cast<int>(options.poll_interval.count());
        }

        pollfd fds[4];
        nfds_t count = 0;
        auto watch = [&](const Fd& fd, short events) {
            if (fd.valid()) fds[count++] = pollfd{fd.get(), events, 0};
        };
        watch(out_reader, POLLIN);
        watch(err_reader, POLLIN);
        if (!pending_input.empty()) watch(input_writer, POLLOUT);
        watch(exit_notice, POLLIN);

        int ready = ::poll(fds, count, timeout_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return fail_and_reap(ChildFailure::wait, errno_text(errno));
        }

        if (auto e = drain(out_reader, output.stdout_bytes))
            return fail_and_reap(ChildFailure::wait, *e);
        if (auto e = drain(err_reader, output.stderr_bytes))
            return fail_and_reap(ChildFailure::wait, *e);

        while (input_writer.valid() && !pending_input.empty()) {
            ssize_t n = ::write(input_writer.get(), pending_input.data(), pending_input.size());
            if (n > 0) {
                pending_input.remove_prefix(static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            // A child that stopped reading (EPIPE) or a write that took nothing.
            input_error = errno_text(n < 0 ? errno : EIO);
            input_writer.reset();
        }
        // Closing ends the child's input, so it sees the whole text and nothing more.
        if (input_writer.valid() && pending_input.empty()) input_writer.reset();
    }

    if (input_error) return std::unexpected(ChildError{ChildFailure::input, *input_error});
    return output;
}

namespace {

// A file in memory, without a name in any folder, that disappears with its last descriptor.
std::expected<Fd, std::string> memory_file(const char* name) {
    int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_text(errno));
    return Fd(fd);
}

// The whole file from its start, whatever its descriptor's offset.
std::optional<std::string> read_from_start(int fd, std::string& into) {
    char buffer[65536];
    off_t offset = 0;
    while (true) {
        ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n > 0) {
            into.append(buffer, static_cast<size_t>(n));
            offset += n;
            continue;
        }
        if (n == 0) return std::nullopt;
        if (errno == EINTR) continue;
        return errno_text(errno);
    }
}

// A started child whose end someone else waits for, with the files its output goes to.
struct WatchedRun {
    pid_t pid;
    Fd out;
    Fd err;
    ChildRunDone done;

    void finish(int status) {
        ChildOutput output;
        output.exit = exit_from_status(status);
        auto failed = read_from_start(out.get(), output.stdout_bytes);
        if (!failed) failed = read_from_start(err.get(), output.stderr_bytes);
        out.reset();
        err.reset();
        if (failed) return done(std::unexpected(ChildError{ChildFailure::wait, *failed}));
        done(std::move(output));
    }
};

}  // namespace

void start_child_run(ChildSpec spec, ChildRunOptions options, ChildRunDone done) {
    // Input to feed and a deadline to keep need a thread that stays with the child; so does a
    // process without an event loop.
    if (spec.input || options.deadline || event_loop() == nullptr) {
        core::spawn_blocking([spec = std::move(spec), options,
                              done = std::move(done)] { done(run_child(spec, options)); },
                             "child run");
        return;
    }
    ignore_sigpipe();
    auto start_error = [&](std::string message) {
        done(std::unexpected(ChildError{ChildFailure::start, std::move(message)}));
    };
    // Files rather than pipes: the child never waits for a reader, and its output is read
    // once, when it has ended, instead of on every write.
    auto out = memory_file("halvoran-child-stdout");
    if (!out) return start_error(out.error());
    auto err = memory_file("halvoran-child-stderr");
    if (!err) return start_error(err.error());
    auto null_in = open_dev_null(O_RDONLY);
    if (!null_in) return start_error(null_in.error());
    auto pid = spawn(spec, null_in->get(), out->get(), err->get(), Grouping::own_group);
    null_in->reset();
    if (!pid) return start_error(pid.error());

    auto run = std::make_shared<WatchedRun>(
        WatchedRun{*pid, std::move(*out), std::move(*err), std::move(done)});
    if (watch_child_exit(*pid, [run](int status) { run->finish(status); })) return;
    // This loop cannot wait for children: a blocking thread does.
    core::spawn_blocking(
        [run] {
            int status = 0;
            while (::waitpid(run->pid, &status, 0) < 0) {
                if (errno == EINTR) continue;
                const int error = errno;
                kill_group(run->pid);
                return run->done(
                    std::unexpected(ChildError{ChildFailure::wait, errno_text(error)}));
            }
            run->finish(status);
        },
        "child run");
}

namespace {

// An unnamed file that disappears with its last descriptor; where O_TMPFILE is not supported
// by the file system, a named one that is removed at once.
std::expected<Fd, std::string> anonymous_temporary_file() {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return Fd(fd);
    std::string pattern = (dir / "halvoran-output-XXXXXX").string();
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_text(errno));
    ::unlink(pattern.c_str());
    return Fd(fd);
}

}  // namespace

std::expected<MergedChildOutput, ChildError> run_child_merged(const ChildSpec& spec) {
    ignore_sigpipe();
    auto start_error = [](std::string message) {
        return std::unexpected(ChildError{ChildFailure::start, std::move(message)});
    };
    auto file = anonymous_temporary_file();
    if (!file) return start_error(file.error());
    // Our own standard input, or nothing to read when it has been closed.
    Fd null_in;
    int in_fd = STDIN_FILENO;
    if (::fcntl(STDIN_FILENO, F_GETFD) < 0) {
        auto opened = open_dev_null(O_RDONLY);
        if (!opened) return start_error(opened.error());
        null_in = std::move(*opened);
        in_fd = null_in.get();
    }
    auto pid = spawn(spec, in_fd, file->get(), file->get(), Grouping::own_group);
    if (!pid) return start_error(pid.error());

    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        kill_group(*pid);
        return std::unexpected(ChildError{ChildFailure::wait, errno_text(err)});
    }

    MergedChildOutput output;
    output.exit = exit_from_status(status);
    char buffer[65536];
    off_t offset = 0;
    while (true) {
        ssize_t n = ::pread(file->get(), buffer, sizeof buffer, offset);
        if (n > 0) {
            output.output_bytes.append(buffer, static_cast<size_t>(n));
            offset += n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) output.output_bytes.clear();
        break;
    }
    return output;
}

std::expected<long, std::string> spawn_detached(const ChildSpec& spec) {
    ignore_sigpipe();
    auto null_in = open_dev_null(O_RDONLY);
    if (!null_in) return std::unexpected(null_in.error());
    auto null_out = open_dev_null(O_WRONLY);
    if (!null_out) return std::unexpected(null_out.error());
    auto pid = spawn(spec, null_in->get(), null_out->get(), null_out->get(), Grouping::own_session);
    if (!pid) return std::unexpected(pid.error());
    pid_t child = *pid;
    try {
        std::thread([child] { reap_blocking(child); }).detach();
    } catch (const std::system_error&) {
        // Without a reaper the ended child stays a zombie until the shell exits; it still ran.
    }
    return static_cast<long>(child);
}

std::expected<void, std::string> start_installer_program(const ChildSpec& spec) {
    auto started = spawn_detached(spec);
    if (!started) return std::unexpected(started.error());
    return {};
}

std::expected<long, std::string> spawn_successor(const ChildSpec& spec) {
    ignore_sigpipe();
    auto pid = spawn(spec, -1, -1, -1, Grouping::own_session);
    if (!pid) return std::unexpected(pid.error());
    return static_cast<long>(*pid);
}

std::expected<long, std::string> start_child(const ChildSpec& spec) {
    ignore_sigpipe();
    auto pid = spawn(spec, -1, -1, -1, Grouping::inherited);
    if (!pid) return std::unexpected(pid.error());
    return static_cast<long>(*pid);
}

std::expected<bool, std::string> child_has_ended(long pid) {
    auto reaped = try_reap(static_cast<pid_t>(pid));
    if (!reaped) return std::unexpected(reaped.error());
    return reaped->has_value();
}

void release_child(long pid) {
    const auto child = static_cast<pid_t>(pid);
    try {
        std::thread([child] { reap_blocking(child); }).detach();
    } catch (const std::system_error&) {
        // Without a reaper an ended child stays a zombie until this process ends.
    }
}

}  // namespace halvoran::platform
