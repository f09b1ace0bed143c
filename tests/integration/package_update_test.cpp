// The Debian package on this machine, end to end: version N is installed with dpkg, the
// stand-in program is put beside the shell in the install root, and an ordinary user (an
// account made for the test) starts the installed shell as the menu entry starts it. It shows
// its own icon, keeps its log and preferences in that user's folders, passes the install check
// and runs an administrator action as root through the stand-in prompt, installed set-user-ID
// root as pkexec is; "Update" in its web UI installs a signed N+1 from a loopback HTTPS feed
// through the package tool, and N+1 starts where N's window was. A declined prompt, a package
// the compiled-in key did not sign and one swapped by the user's own processes after the
// shell's check install nothing; N comes back. Everything installed is purged afterwards, and
// the account removed.
//
// Needs root and the two packages: HALVORAN_TEST_PACKAGE_OLD and HALVORAN_TEST_PACKAGE_NEW,
// made from this build by ./dev test (the same binary; the old package says it is N, and its
// shell is told to take itself for N). Without them the tests are skipped.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <grp.h>
#include <pty.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "integration/harness.h"
#include "integration/page_support.h"
#include "integration/webdriver.h"
#include "tools/https_test_server.h"

// Last: Xlib's macros (None, Status, Bool) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

using namespace halvoran::testing;

namespace {

namespace fs = std::filesystem;

// The installer process's message when an update was not installed.
constexpr const char* NOT_INSTALLED_TITLE = "Halvoran update";
const fs::path INSTALLED_SHELL = "/opt/halvoran/halvoran-desktop";
const fs::path INSTALLED_SIDECAR = "/opt/halvoran/halvoran";
const fs::path ROOT_SIDE = "/opt/halvoran/halvoran-update-install";

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

std::string base64(const std::string& bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}

void write_file(const fs::path& path, const std::string& text, bool executable = false) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    if (executable) ::chmod(path.c_str(), 0755);
}

// The package tool and the files of the build, as the test itself (root) runs them.
ProcessResult system_run(Session& session, const std::string& program,
                         const std::vector<std::string>& args) {
    return session.run_as_tester(program, args, 120s);
}

uid_t owner_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

std::string installed_version(Session& session) {
    // Installed as a whole, whether the administrator holds it or not.
    auto r = system_run(session, "/usr/bin/dpkg-query",
                        {"-W", "-f=${db:Status-Status} ${Version}", "halvoran-desktop"});
    const std::string prefix = "installed ";
    if (r.code != 0 || !r.out.starts_with(prefix)) return "";
    return r.out.substr(prefix.size());
}

std::string deb_field(Session& session, const std::string& deb, const std::string& field) {
    return trimmed(system_run(session, "/usr/bin/dpkg-deb", {"-f", deb, field}).out);
}

std::optional<std::array<int, 4>> installed_main_geometry(Session& session) {
    auto ids = session.visible_windows(TITLE);
    if (ids.size() != 1) return std::nullopt;
    return session.window_geometry(ids.front());
}

// A CARDINAL property of a window as the window manager reads it; empty when it has none.
std::vector<unsigned long> window_cardinals(Session& session, const std::string& window_id,
                                            const char* property) {
    std::vector<unsigned long> values;
    Display* x = XOpenDisplay(session.display().c_str());
    if (!x) return values;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x, std::stoul(window_id, nullptr, 0), XInternAtom(x, property, False), 0,
                           1 << 20, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr && format == 32) {
        const auto* longs = reinterpret_cast<const unsigned long*>(data);
        values.assign(longs, longs + count);
    }
    if (data) XFree(data);
    XCloseDisplay(x);
    return values;
}

// The window's _NET_WM_ICON images: width, height, then ARGB pixels, one image after another.
std::vector<unsigned long> net_wm_icon(Session& session, const std::string& window_id) {
    return window_cardinals(session, window_id, "_NET_WM_ICON");
}

// The process behind a window (_NET_WM_PID), 0 when it names none.
pid_t window_pid(Session& session, const std::string& window_id) {
    const auto values = window_cardinals(session, window_id, "_NET_WM_PID");
    return values.size() == 1 ? static_cast<pid_t>(values.front()) : 0;
}

// Whether root may raise a hard resource limit here (CAP_SYS_RESOURCE), tried in a child.
bool root_may_raise_hard_limits() {
    const pid_t child = ::fork();
    if (child == 0) {
        rlimit low{1024 * 1024, 1024 * 1024};
        rlimit high{RLIM_INFINITY, RLIM_INFINITY};
        ::_exit(::setrlimit(RLIMIT_FSIZE, &low) == 0 && ::setrlimit(RLIMIT_FSIZE, &high) == 0 ? 0
                                                                                              : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Gone, or ended and only waiting to be reaped.
bool process_gone(pid_t pid) {
    const auto stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// The parent of a process, 0 when it is gone.
pid_t parent_of(pid_t pid) {
    const auto stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    return ppid;
}

// apt-get, started (at any depth) by `ancestor`: the root side's package tool.
pid_t apt_below(pid_t ancestor) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (read_text(entry.path() / "comm") != "apt-get\n") continue;
        const pid_t apt = std::stoi(name);
        for (pid_t up = parent_of(apt); up > 1; up = parent_of(up))
            if (up == ancestor) return apt;
    }
    return 0;
}

// The lock that apt and every other package tool take first, held here as one would.
struct HeldLock {
    int fd = ::open("/var/lib/dpkg/lock-frontend", O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    bool held = false;
    HeldLock() { take(); }
    void take() {
        if (fd < 0) fd = ::open("/var/lib/dpkg/lock-frontend", O_RDWR | O_CREAT | O_CLOEXEC, 0640);
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        held = fd >= 0 && ::fcntl(fd, F_SETLK, &whole) == 0;
    }
    void release() {
        if (fd >= 0) ::close(fd);  // which lets go of the lock
        fd = -1;
    }
    ~HeldLock() { release(); }
};

// The machine's polkit as a desktop has it: the system bus and polkitd, each started for the
// test where the machine runs none (a container, CI) and ended again at its end; rules of the
// test's own in /etc/polkit-1/rules.d, removed at its end. pkexec is then the real one.
class SystemPolkit {
  public:
    static constexpr const char* SOCKET = "/run/dbus/system_bus_socket";
    static constexpr const char* RULES = "/etc/polkit-1/rules.d/10-halvoran-package-test.rules";

    SystemPolkit() {
        if (!answers("org.freedesktop.DBus")) {
            std::error_code ignored;
            fs::create_directories("/run/dbus", ignored);
            fs::remove(SOCKET, ignored);
            fs::remove("/run/dbus/pid", ignored);
            bus_ = spawn({"/usr/bin/dbus-daemon", "--system", "--nofork", "--nopidfile"});
            if (!eventually([] { return answers("org.freedesktop.DBus"); }, 20s)) {
                error_ = "the system bus did not start";
                return;
            }
        }
        if (!answers("org.freedesktop.PolicyKit1")) {
            polkitd_ = spawn({"/usr/lib/polkit-1/polkitd", "--no-debug"});
            if (!eventually([] { return answers("org.freedesktop.PolicyKit1"); }, 20s))
                error_ = "polkitd did not start";
        }
    }
    ~SystemPolkit() {
        std::error_code ignored;
        fs::remove(RULES, ignored);
        for (pid_t pid : {polkitd_, bus_}) {
            if (pid <= 0) continue;
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        if (bus_ > 0) fs::remove(SOCKET, ignored);
    }
    SystemPolkit(const SystemPolkit&) = delete;
    SystemPolkit& operator=(const SystemPolkit&) = delete;

    const std::string& error() const { return error_; }
    // Lets `user` have `action` without asking (an administrator's rule), and waits until
    // polkitd has read it.
    bool allow(Session& session, const std::string& user, const std::string& action) {
        write_file(RULES, fmt::format("polkit.addRule(function(action, subject) {{\n"
                                      "  if (action.id == \"{}\" && subject.user == \"{}\")\n"
                                      "    return polkit.Result.YES;\n}});\n",
                                      action, user));
        return eventually(
            [&] {
                return session
                           .run("/bin/sh", {"-c", "exec /usr/bin/pkcheck --action-id " + action +
                                                      " --process $$"})
                           .code == 0;
            },
            20s);
    }

  private:
    static bool answers(const std::string& name) {
        if (!fs::exists(SOCKET)) return false;
        const auto line = fmt::format(
            "/usr/bin/gdbus call --system --dest org.freedesktop.DBus --object-path "
            "/org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner {} 2>/dev/null | "
            "grep -q true",
            name);
        return std::system(line.c_str()) == 0;
    }
    static pid_t spawn(std::vector<std::string> args) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setsid();
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::vector<char*> argv;
            for (auto& arg : args) argv.push_back(arg.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        return pid;
    }
    pid_t bus_ = -1;
    pid_t polkitd_ = -1;
    std::string error_;
};

// A program of the session's user started from a terminal, as an interactive shell starts a
// job: it leads the terminal's session and its foreground process group, so what the terminal
// sends (the keys' signals, the hang-up when it closes) reaches it.
class TerminalJob {
  public:
    TerminalJob(Session& session, const std::string& program,
                const std::vector<std::string>& args) {
        const auto user = session.user();
        std::vector<std::string> env_text;
        for (const auto& [key, value] : session.environment())
            env_text.push_back(key + "=" + value);
        std::vector<std::string> argv_text{program};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv, envp;
        for (auto& arg : argv_text) argv.push_back(arg.data());
        argv.push_back(nullptr);
        for (auto& entry : env_text) envp.push_back(entry.data());
        envp.push_back(nullptr);
        pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ < 0) {
            error_ = std::strerror(errno);
            return;
        }
        if (pid_ == 0) {
            if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->gid) != 0 ||
                         ::setuid(user->uid) != 0))
                ::_exit(126);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ~TerminalJob() {
        hang_up();
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    TerminalJob(const TerminalJob&) = delete;
    TerminalJob& operator=(const TerminalJob&) = delete;

    bool started() const { return pid_ > 0; }
    const std::string& error() const { return error_; }
    pid_t pid() const { return pid_; }
    // Typed at the terminal: a control character is turned into its signal by the terminal.
    void press(const std::string& keys) {
        if (master_ >= 0) (void)!::write(master_, keys.data(), keys.size());
    }
    // The terminal closes.
    void hang_up() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }
    // The exit code, -1 when it did not end in time or a signal ended it.
    int wait(std::chrono::seconds timeout) {
        int status = 0;
        const auto until = std::chrono::steady_clock::now() + timeout * test_time_scale();
        while (std::chrono::steady_clock::now() < until) {
            // What the program writes to the terminal is read, so it never waits on it.
            if (master_ >= 0) {
                char buffer[4096];
                ::fcntl(master_, F_SETFL, O_NONBLOCK);
                while (::read(master_, buffer, sizeof buffer) > 0) {
                }
            }
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(50ms);
        }
        return -1;
    }

  private:
    pid_t pid_ = -1;
    int master_ = -1;
    bool reaped_ = false;
    std::string error_;
};

// An ordinary account of its own for one test, made with useradd when the test needs one and
// runs as root; at its end whatever still runs as it is ended and the account is removed with
// userdel.
class ThrowawayUser {
  public:
    explicit ThrowawayUser(bool needed) {
        if (!needed || ::geteuid() != 0) return;
        name_ = fmt::format("halvoran-it-{}", ::getpid());
        const int made = std::system(
            fmt::format("/usr/sbin/useradd --no-create-home --home-dir /nonexistent --shell "
                        "/usr/sbin/nologin --user-group {} >/dev/null 2>&1",
                        name_)
                .c_str());
        const passwd* entry = made == 0 ? ::getpwnam(name_.c_str()) : nullptr;
        if (entry == nullptr) {
            error_ = fmt::format("useradd could not make the user {}", name_);
            name_.clear();
            return;
        }
        user_ = SessionUser{entry->pw_uid, entry->pw_gid};
    }
    ~ThrowawayUser() {
        if (!user_) return;
        for (int round = 0; round < 100 && end_processes() > 0; ++round) ::usleep(50000);
        const int removed =
            std::system(fmt::format("/usr/sbin/userdel {} >/dev/null 2>&1", name_).c_str());
        EXPECT_EQ(removed, 0) << "userdel could not remove the test's user " << name_;
    }
    ThrowawayUser(const ThrowawayUser&) = delete;
    ThrowawayUser& operator=(const ThrowawayUser&) = delete;

    const std::optional<SessionUser>& user() const { return user_; }
    const std::string& error() const { return error_; }

  private:
    // Kills every process that runs as this user (only this test's can); answers how many
    // were still there.
    int end_processes() const {
        int left = 0;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const auto name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            if (owner_of(entry.path()) != user_->uid) continue;
            ::kill(std::stoi(name), SIGKILL);
            ++left;
        }
        return left;
    }

    std::string name_;
    std::string error_;
    std::optional<SessionUser> user_;
};

// Made before the session that is given to it, and removed after it; only for a run that has
// the packages to test.
struct WithThrowawayUser {
    ThrowawayUser account{env("HALVORAN_TEST_PACKAGE_OLD").has_value() &&
                          env("HALVORAN_TEST_PACKAGE_NEW").has_value()};
};

// Version N installed for one test, the stand-in beside the shell, and the session an ordinary
// user's; purged again at its end. The prompt is the stand-in installed set-user-ID root, as
// pkexec is, in a folder only that user (and root) can enter: administrator actions and the
// package tool run as root, as they do on a desktop, and everything else as the user.
class PackageUpdate : private WithThrowawayUser, public ::testing::Test {
  protected:
    PackageUpdate() : session(account.user()) {}

    void SetUp() override {
#ifndef HALVORAN_TEST_UPDATE_CA
        GTEST_SKIP() << "needs a build with HALVORAN_TEST_UPDATE_CA";
#endif
        old_deb = env("HALVORAN_TEST_PACKAGE_OLD").value_or("");
        new_deb = env("HALVORAN_TEST_PACKAGE_NEW").value_or("");
        if (old_deb.empty() || new_deb.empty())
            GTEST_SKIP()
                << "HALVORAN_TEST_PACKAGE_OLD and HALVORAN_TEST_PACKAGE_NEW name no packages";
        if (::geteuid() != 0) GTEST_SKIP() << "installing packages needs root";
        ASSERT_TRUE(account.user()) << account.error();
        // dpkg looks for ldconfig and start-stop-daemon on the path.
        session.set_env("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
        ASSERT_EQ(installed_version(session), "") << "halvoran-desktop is installed already";
        old_version = deb_field(session, old_deb, "Version");
        new_version = deb_field(session, new_deb, "Version");
        ASSERT_NE(old_version, new_version);
        auto installed = system_run(session, "/usr/bin/dpkg", {"-i", old_deb});
        ASSERT_EQ(installed.code, 0) << installed.out << installed.err;
        purge = true;
        fs::copy_file(HALVORAN_STANDIN_PATH, INSTALLED_SIDECAR,
                      fs::copy_options::overwrite_existing);
        ::chmod(INSTALLED_SIDECAR.c_str(), 0755);

        std::string dir = (fs::temp_directory_path() / "halvoran-prompt-XXXXXX").string();
        ASSERT_NE(::mkdtemp(dir.data()), nullptr);
        prompt_dir = dir;
        const auto prompt = prompt_dir / "pkexec";
        fs::copy_file(HALVORAN_STANDIN_ELEVATOR_PATH, prompt);
        ASSERT_EQ(::chown(prompt_dir.c_str(), 0, account.user()->gid), 0);
        ASSERT_EQ(::chmod(prompt_dir.c_str(), 0750), 0);
        ASSERT_EQ(::chown(prompt.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(prompt.c_str(), 04755), 0);
        session.set_env("HALVORAN_TEST_ELEVATOR", prompt.string());
        session.set_env("HALVORAN_STANDIN_ELEVATOR_JOURNAL",
                        (session.root() / "elevator.jsonl").string());
        inspector_port = free_loopback_port();
        session.set_env("WEBKIT_INSPECTOR_SERVER", fmt::format("127.0.0.1:{}", inspector_port));
    }
    void TearDown() override {
        std::error_code ignored;
        if (!prompt_dir.empty()) fs::remove_all(prompt_dir, ignored);
        if (!purge) return;
        // Any shell still running from the install ends first.
        session.run(INSTALLED_SHELL.string(), {"--halvoran-maintenance-exit"});
        fs::remove(INSTALLED_SIDECAR, ignored);
        auto purged = system_run(session, "/usr/bin/dpkg", {"--purge", "halvoran-desktop"});
        EXPECT_EQ(purged.code, 0) << purged.out << purged.err;
        EXPECT_FALSE(fs::exists(INSTALLED_SHELL.parent_path()));
    }

    // A feed offering the new package with `signature`, serving `package`.
    void serve_update(const std::string& package, const std::string& minisig_text) {
        package_bytes = package;
        feed_signature = base64(minisig_text);
        if (!server) {
            certs.emplace(session.root() / "certs");
            server.emplace(*certs);
            server->route("/feed", [this](const HttpRequest&, Connection& c) {
                nlohmann::json feed{
                    {"version", new_version},
                    {"platforms",
                     {{"linux-x86_64",
                       {{"url", server->url("/package")}, {"signature", feed_signature}}}}}};
                respond(c, 200, feed.dump(), {"Content-Type: application/json"});
            });
            server->route("/package", [this](const HttpRequest&, Connection& c) {
                respond(c, 200, package_bytes);
            });
            session.set_env("HALVORAN_TEST_UPDATE_CA_FILE", certs->ca_file().string());
            session.set_env("HALVORAN_TEST_UPDATE_FEEDS",
                            fmt::format("{} {} {} {}", server->url("/feed"), server->url("/feed"),
                                        server->url("/feed"), server->url("/feed")));
            session.set_env("HALVORAN_TEST_UPDATE_RUNNING_VERSION", old_version);
        }
    }
    std::string sign(const fs::path& file, const std::string& key_name) {
        const auto key = fs::path(HALVORAN_TEST_FIXTURES) / "updater" / key_name;
        const auto minisig = fs::path(file.string() + "." + key_name + ".minisig");
        auto signed_ = session.run_as_tester(
            "/usr/bin/minisign",
            {"-S", "-s", key.string(), "-m", file.string(), "-x", minisig.string()});
        EXPECT_EQ(signed_.code, 0) << signed_.err;
        return read_text(minisig);
    }
    // The installed shell, started by its absolute path as the menu entry's Exec line names it.
    Process start_installed_shell() {
        return session.start(INSTALLED_SHELL.string(), {});
    }

    // A package built here with dpkg-deb: `fields` follow Package, Version and Architecture in
    // its control file, and `postinst`, when given, is its maintainer script.
    fs::path make_package(const std::string& name, const std::string& version,
                          const std::string& architecture, const std::string& fields = "",
                          const std::string& postinst = "") {
        const auto tree =
            session.root() / "debs" / fmt::format("{}_{}_{}", name, version, architecture);
        fs::create_directories(tree / "DEBIAN");
        write_file(tree / "DEBIAN" / "control",
                   fmt::format("Package: {}\nVersion: {}\nArchitecture: {}\nMaintainer: Halvoran "
                               "tests <tests@halvoran.example>\n{}Description: made by the "
                               "package tests\n",
                               name, version, architecture, fields));
        if (!postinst.empty()) write_file(tree / "DEBIAN" / "postinst", postinst, true);
        return build_package(tree);
    }
    // The new package's files under another version, depending on `dependency` as well when
    // one is given; `edit` may change the unpacked tree (its maintainer scripts, say) first.
    fs::path repack_new(const std::string& version, const std::string& dependency,
                        const std::function<void(const fs::path&)>& edit = {}) {
        const auto tree = session.root() / "debs" / ("repacked-" + version);
        fs::create_directories(tree.parent_path());
        auto unpacked = system_run(session, "/usr/bin/dpkg-deb", {"-R", new_deb, tree.string()});
        EXPECT_EQ(unpacked.code, 0) << unpacked.err;
        auto control = read_text(tree / "DEBIAN" / "control");
        const auto at = control.find("Version: ");
        const auto end = control.find('\n', at);
        control.replace(at, end - at, "Version: " + version);
        if (!dependency.empty()) {
            const auto depends = control.find("\nDepends: ");
            EXPECT_NE(depends, std::string::npos) << control;
            control.insert(control.find('\n', depends + 1), ", " + dependency);
        }
        write_file(tree / "DEBIAN" / "control", control);
        if (edit) edit(tree);
        return build_package(tree);
    }
    // The new package as a later version whose maintainer script `name` is `script`.
    fs::path repack_with_script(const std::string& version, const std::string& name,
                                const std::string& script) {
        return repack_new(version, "", [&](const fs::path& tree) {
            write_file(tree / "DEBIAN" / name, "#!/bin/sh\n" + script, true);
        });
    }
    std::pair<std::string, std::string> package_state(Session& s) {
        auto r = system_run(s, "/usr/bin/dpkg-query",
                            {"-W", "-f=${db:Status-Abbrev}|${Version}", "halvoran-desktop"});
        const auto bar = r.out.find('|');
        if (bar == std::string::npos) return {"", ""};
        return {trimmed(r.out.substr(0, bar)), r.out.substr(bar + 1)};
    }
    fs::path build_package(const fs::path& tree) {
        const auto deb = fs::path(tree.string() + ".deb");
        auto built =
            system_run(session, "/usr/bin/dpkg-deb",
                       {"--root-owner-group", "-Zgzip", "-z1", "-b", tree.string(), deb.string()});
        EXPECT_EQ(built.code, 0) << built.out << built.err;
        return deb;
    }
    // `deb` with the feed's form of `minisig_text` staged as the shell stages an update: a
    // fresh folder of 0700 of its own, which `owner` owns (the session's user unless told).
    fs::path stage(const fs::path& deb, const std::string& minisig_text,
                   std::optional<uid_t> owner = std::nullopt) {
        const auto staging = session.root() / fmt::format("Halvoran-test-updater-{}", ++staged);
        fs::create_directories(staging);
        fs::copy_file(deb, staging / "halvoran-desktop.deb");
        write_file(staging / "halvoran-desktop.deb.sig", base64(minisig_text));
        const auto user = *session.user();
        const uid_t uid = owner.value_or(user.uid);
        for (const auto& path :
             {staging, staging / "halvoran-desktop.deb", staging / "halvoran-desktop.deb.sig"})
            EXPECT_EQ(::chown(path.c_str(), uid, uid == user.uid ? user.gid : 0), 0);
        ::chmod(staging.c_str(), 0700);
        return staging;
    }
    // The root side as the installer process asks for it: the session's user runs the prompt
    // (pkexec's stand-in, set-user-ID root) with the program and the staging folder; `wrapper`
    // goes in front of the prompt, as another program of the user's could (prlimit, say).
    std::pair<std::string, std::vector<std::string>> root_side_line(
        const fs::path& staging, std::vector<std::string> wrapper = {}) {
        wrapper.push_back((prompt_dir / "pkexec").string());
        wrapper.push_back(ROOT_SIDE.string());
        wrapper.push_back(staging.string());
        const auto program = wrapper.front();
        return {program, std::vector<std::string>(wrapper.begin() + 1, wrapper.end())};
    }
    ProcessResult run_root_side(const fs::path& staging, std::vector<std::string> wrapper = {}) {
        const auto [program, args] = root_side_line(staging, std::move(wrapper));
        return session.run(program, args, 300s);
    }
    // dpkg's and apt's own view of the machine: nothing half-installed, no dependency broken,
    // and no root-only copy of a package left behind.
    void expect_package_system_whole() {
        auto audit = system_run(session, "/usr/bin/dpkg", {"--audit"});
        EXPECT_EQ(audit.code, 0) << audit.err;
        EXPECT_EQ(trimmed(audit.out), "") << audit.out;
        auto check = system_run(session, "/usr/bin/apt-get", {"check"});
        EXPECT_EQ(check.code, 0) << check.out << check.err;
        for (const auto& entry : fs::directory_iterator("/tmp"))
            EXPECT_FALSE(entry.path().filename().string().starts_with("halvoran-package-"))
                << entry.path();
    }

    // Starts the installed shell, waits for its window, lets `before` act on it, then presses
    // "Update" in its web UI; answers the shell's process, which hands over and ends.
    Process update_from_installed_shell(const std::function<void()>& before = {}) {
        auto shell = start_installed_shell();
        EXPECT_TRUE(session.wait_for_window(TITLE, true, 60s));
        if (before) before();
        WebDriver driver(session, AttachTo{inspector_port});
        EXPECT_TRUE(driver.ok()) << driver.error();
        if (driver.ok()) start_update(driver);
        return shell;
    }
    // "Update" in the web UI: the install command, left running (the shell hands over and ends).
    void start_update(WebDriver& driver) {
        driver.execute(R"JS(
          const ipc = window.__HALVORAN_IPC__;
          ipc.invoke("desktop_update_install",
                     {version: arguments[0], restoreTunnel: false, onProgress: ipc.channel(() => {})});
          return null;)JS",
                       nlohmann::json::array({new_version}));
    }
    // The same, waited for: the text it rejected with, or empty when it resolved.
    std::string refused_update(WebDriver& driver) {
        auto answer = driver.execute_async(R"JS(
          const done = arguments[arguments.length - 1];
          const ipc = window.__HALVORAN_IPC__;
          ipc.invoke("desktop_update_install",
                     {version: arguments[0], restoreTunnel: false, onProgress: ipc.channel(() => {})})
            .then(() => done(""), (e) => done(String(e)));)JS",
                                           nlohmann::json::array({new_version}));
        return answer.is_string() ? answer.get<std::string>() : answer.dump();
    }

    Session session;
    int staged = 0;
    fs::path prompt_dir;
    std::string old_deb, new_deb, old_version, new_version;
    bool purge = false;
    int inspector_port = 0;
    std::optional<TestCertificates> certs;
    std::optional<HttpsTestServer> server;
    std::string package_bytes, feed_signature;
};

TEST_F(PackageUpdate,
       AnOrdinaryUserStartsTheMenuEntryWithItsIconInItsOwnFoldersAndAdministratorActionsRunAsRoot) {
    const auto user = *session.user();
    ASSERT_NE(user.uid, 0u);
    // The per-machine install is root's, not the user's.
    EXPECT_EQ(owner_of(INSTALLED_SHELL), 0u);
    EXPECT_EQ(owner_of(INSTALLED_SHELL.parent_path()), 0u);

    // The menu entry as a desktop reads it, and started the way a desktop starts it.
    const auto entry = read_text("/usr/share/applications/com.halvoran.desktop.desktop");
    EXPECT_NE(entry.find("\nExec=" + INSTALLED_SHELL.string() + "\n"), std::string::npos) << entry;
    // By its whole file name: gtk-launch takes a name that ends in ".desktop" as one already.
    // In a session of its own, as a desktop's launcher is: the test's run ends its own group.
    // setsid waits for the launcher: without --wait it forks, its parent exits at once, and the
    // group is ended while the child may not have left it yet (on a busy machine, 8 launches in
    // 300), so the launcher never runs.
    auto launched = session.run("/usr/bin/setsid",
                                {"--wait", "/usr/bin/gtk-launch", "com.halvoran.desktop.desktop"});
    ASSERT_EQ(launched.code, 0) << launched.err;
    // The launcher leaves the shell's output to the desktop: the shell's log says how its start
    // went when no window comes.
    ASSERT_TRUE(session.wait_for_window(TITLE, true, 60s))
        << "launcher: " << launched.out << launched.err << "\nshell log:\n"
        << read_text(session.log_dir() / "halvoran-shell.log");
    const auto window = session.visible_windows(TITLE).front();
    // The window is the installed shell's, and the user runs it.
    const auto pid = window_pid(session, window);
    ASSERT_GT(pid, 0);
    const auto proc = fs::path("/proc") / std::to_string(pid);
    EXPECT_EQ(fs::read_symlink(proc / "exe"), INSTALLED_SHELL);
    EXPECT_EQ(owner_of(proc), user.uid);

    // The window groups with the entry, and its icon is the installed application icon.
    const auto wm_class = session.window_class(window);
    EXPECT_NE(entry.find("\nStartupWMClass=" + wm_class.substr(wm_class.find('/') + 1) + "\n"),
              std::string::npos)
        << wm_class;
    const auto icon = net_wm_icon(session, window);
    ASSERT_GE(icon.size(), 2u + 32 * 32);
    EXPECT_EQ(icon[0], 32u);
    EXPECT_EQ(icon[1], 32u);
    const auto png = "/usr/share/icons/hicolor/32x32/apps/com.halvoran.desktop.png";
    auto rgba = session.run("/usr/bin/convert", {png, "-depth", "8", "RGBA:-"});
    ASSERT_EQ(rgba.out.size(), 32u * 32 * 4);
    int differing = 0;
    for (size_t i = 0; i < 32 * 32; ++i) {
        const auto* p = reinterpret_cast<const unsigned char*>(rgba.out.data()) + i * 4;
        const unsigned long argb =
            (static_cast<unsigned long>(p[3]) << 24) | (p[0] << 16) | (p[1] << 8) | p[2];
        // GDK carries the pixels premultiplied on the way: a channel may round by a step or two.
        for (int shift : {0, 8, 16, 24}) {
            const long got = static_cast<long>((icon[2 + i] >> shift) & 0xff);
            const long want = static_cast<long>((argb >> shift) & 0xff);
            if (got - want > 3 || want - got > 3) {
                ++differing;
                break;
            }
        }
    }
    EXPECT_EQ(differing, 0);
    // The icon as the window shows it, for a person to look at.
    std::string ppm = "P7\nWIDTH 32\nHEIGHT 32\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    for (size_t i = 0; i < 32 * 32; ++i) {
        const auto v = icon[2 + i];
        ppm += static_cast<char>((v >> 16) & 0xff);
        ppm += static_cast<char>((v >> 8) & 0xff);
        ppm += static_cast<char>(v & 0xff);
        ppm += static_cast<char>((v >> 24) & 0xff);
    }
    write_file(session.root() / "window-icon.pam", ppm);
    if (const auto shots = env("HALVORAN_TEST_SCREENSHOT_DIR")) {
        session.run_as_tester("/usr/bin/convert",
                              {(session.root() / "window-icon.pam").string(), "-scale", "400%",
                               (fs::path(*shots) / "installed-window-icon.png").string()});
        session.screenshot(session.root() / "installed-shell.png");
        fs::copy_file(session.root() / "installed-shell.png",
                      fs::path(*shots) / "installed-shell.png",
                      fs::copy_options::overwrite_existing);
    }

    // Its log and its preferences are the user's, in the user's folders.
    const auto log = session.log_dir() / "halvoran-shell.log";
    ASSERT_TRUE(eventually([&] { return fs::exists(log); }, 30s));
    EXPECT_EQ(owner_of(log), user.uid);
    WebDriver driver(session, AttachTo{inspector_port});
    ASSERT_TRUE(driver.ok()) << driver.error();
    auto stored = driver.execute_async(
        INVOKE_SCRIPT, nlohmann::json::array({"set_plain_terminal", {{"plain", true}}}));
    EXPECT_EQ(stored["ok"], true) << stored.dump();
    const auto preferences = session.config_dir() / "desktop-preferences.json";
    EXPECT_EQ(owner_of(preferences), user.uid);
    EXPECT_EQ(nlohmann::json::parse(read_text(preferences), nullptr, false)["plain_terminal"], true)
        << read_text(preferences);

    // The installed shell passes the install check: an administrator action runs through the
    // prompt, as root, with the program beside it in the install root. Its answer arrives: the
    // shell takes the reply from a connection of root's only.
    auto result = driver.execute_async(
        INVOKE_SCRIPT, nlohmann::json::array({"run_elevated", {{"args", {"connect"}}}}));
    EXPECT_EQ(result["value"]["status"], "ok") << result.dump();
    EXPECT_EQ(result["value"]["detail"], "Connecting.") << result.dump();
    auto prompts = read_jsonl(session.root() / "elevator.jsonl");
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0]["program"], INSTALLED_SHELL.string());
    std::vector<nlohmann::json> connects;
    for (const auto& run : journal(session))
        if (run["args"] ==
            nlohmann::json::array({"connect", "--state", session.standin_state().string()}))
            connects.push_back(run);
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0]["uid"], 0);
    // The shell's own runs of the program are the user's.
    const auto runs = journal(session);
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.front()["uid"], user.uid);
}

TEST_F(PackageUpdate, UpdateInstallsTheNewPackageAndItsShellTakesTheWindowOver) {
    serve_update(read_text(new_deb), sign(new_deb, "dev-updater.key"));
    auto old_shell = update_from_installed_shell([&] {
        session.run("/usr/bin/xdotool",
                    {"windowmove", session.visible_windows(TITLE).front(), "480", "96"});
        ASSERT_TRUE(eventually(
            [&] {
                auto g = installed_main_geometry(session);
                return g && (*g)[0] == 480 && (*g)[1] == 96;
            },
            30s));
    });
    // The old shell handed over and ended with 0; the package tool has N+1.
    auto ended = old_shell.wait(120s);
    EXPECT_EQ(ended.code, 0) << ended.err;
    ASSERT_TRUE(session.wait_for_log_event("update_installed", 180s)) << [&] {
        std::string all;
        for (const auto& line : session.log_lines()) all += line.dump() + "\n";
        return all;
    }();
    EXPECT_EQ(installed_version(session), new_version);
    // The prompt ran the root side alone, with the staging folder alone.
    auto prompts = read_jsonl(session.root() / "elevator.jsonl");
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0]["program"], ROOT_SIDE.string());
    ASSERT_EQ(prompts[0]["args"].size(), 1u);
    EXPECT_EQ(fs::path(prompts[0]["args"][0].get<std::string>()).parent_path(),
              session.cache_dir() / "updater-staging");

    // The new shell took the window hand-off: its window is where the old one was, and its web
    // UI shows the new version.
    ASSERT_TRUE(session.wait_for_log_line(
        "window_update_handoff_consumed",
        "post-update window intent=shown focused=true target=" + new_version, 60s));
    EXPECT_TRUE(session.wait_for_window(TITLE, true, 30s));
    EXPECT_TRUE(eventually(
        [&] {
            auto g = installed_main_geometry(session);
            return g && (*g)[0] == 480 && (*g)[1] == 96;
        },
        30s));
    // The user's, as the old one was: only the package tool ran as root.
    const auto windows = session.visible_windows(TITLE);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(owner_of(fs::path("/proc") / std::to_string(window_pid(session, windows.front()))),
              session.user()->uid);
    WebDriver driver(session, AttachTo{inspector_port});
    ASSERT_TRUE(driver.ok()) << driver.error();
    EXPECT_TRUE(page_shows(driver, "v" + new_version, 60s)) << page_text(driver);
    // The staging directory is gone; the root-only copy too.
    EXPECT_TRUE(!fs::exists(session.cache_dir() / "updater-staging") ||
                fs::is_empty(session.cache_dir() / "updater-staging"));
}

TEST_F(PackageUpdate,
       NothingIsInstalledWithoutConsentOrWithoutOurSignatureAndTheOldShellComesBack) {
    const auto package = read_text(new_deb);
    const auto good_signature = sign(new_deb, "dev-updater.key");
    serve_update(package, sign(new_deb, "second.key"));
    auto old_shell = start_installed_shell();
    ASSERT_TRUE(session.wait_for_window(TITLE, true, 60s));
    {
        WebDriver driver(session, AttachTo{inspector_port});
        ASSERT_TRUE(driver.ok()) << driver.error();
        // Signed by another key, then tampered with: the shell's own check refuses both.
        EXPECT_NE(refused_update(driver).find("signature did not verify"), std::string::npos);
        auto tampered = package;
        tampered[tampered.size() / 2] ^= 1;
        serve_update(tampered, good_signature);
        EXPECT_NE(refused_update(driver).find("signature did not verify"), std::string::npos);
        EXPECT_TRUE(read_jsonl(session.root() / "elevator.jsonl").empty());
    }
    EXPECT_EQ(installed_version(session), old_version);
    EXPECT_TRUE(old_shell.running());
    EXPECT_EQ(session.run(INSTALLED_SHELL.string(), {"--halvoran-maintenance-exit"}).code, 0);
    old_shell.wait(60s);

    // Verified by the shell, then swapped in the staging directory while the prompt is open:
    // the root side checks its own copy and installs nothing. Meanwhile the user starts
    // Halvoran again from the menu; that shell is ended before N starts in its place.
    serve_update(package, good_signature);
    auto swap = session.root() / "swap-package";
    const auto reopened_pid = session.root() / "reopened.pid";
    write_file(session.root() / "tampered.deb", package.substr(0, package.size() - 1) + "x");
    write_file(swap,
               fmt::format("#!/bin/sh\n"
                           "[ \"$1\" = '{}' ] && cp '{}' \"$2/halvoran-desktop.deb\"\n"
                           "setsid {} </dev/null >/dev/null 2>&1 &\n"
                           "echo $! > '{}'\n"
                           "i=0\n"
                           "while [ $i -lt 600 ]; do\n"
                           "  gdbus call --session --dest org.freedesktop.DBus --object-path "
                           "/org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner "
                           "com.halvoran.desktop 2>/dev/null | grep -q true && exit 0\n"
                           "  sleep 0.1; i=$((i + 1))\n"
                           "done\n",
                           ROOT_SIDE.string(), (session.root() / "tampered.deb").string(),
                           INSTALLED_SHELL.string(), reopened_pid.string()),
               true);
    session.set_env("HALVORAN_STANDIN_ELEVATOR_BEFORE", swap.string());
    auto swapped_shell = update_from_installed_shell();
    EXPECT_EQ(swapped_shell.wait(120s).code, 0);
    EXPECT_TRUE(session.wait_for_log_line("update_install_failed", "signature", 120s));
    EXPECT_EQ(installed_version(session), old_version);
    // The installer process says why before N starts again, as an installer does, and the
    // user closes its message with the keyboard.
    ASSERT_TRUE(session.wait_for_window(NOT_INSTALLED_TITLE, true, 60s));
    if (const auto shots = env("HALVORAN_TEST_SCREENSHOT_DIR"))
        session.screenshot(fs::path(*shots) / "update-not-installed.png");
    // The shell reopened meanwhile can show its window after the message came and take the
    // focus (there is no window manager to keep it): the user focuses the message again.
    EXPECT_TRUE(eventually(
        [&] {
            const auto messages = session.visible_windows(NOT_INSTALLED_TITLE);
            if (messages.empty()) return true;
            session.run("/usr/bin/xdotool", {"windowfocus", "--sync", messages.front()});
            session.run("/usr/bin/xdotool", {"key", "Return"});
            return session.wait_for_window(NOT_INSTALLED_TITLE, false, 3s);
        },
        30s));
    // The shell the user started meanwhile is ended, and N is started again in its place.
    const auto reopened = std::stoi(read_text(reopened_pid));
    EXPECT_TRUE(eventually([&] { return process_gone(reopened); }, 30s));
    EXPECT_TRUE(eventually(
        [&] {
            const auto windows = session.visible_windows(TITLE);
            return windows.size() == 1 && window_pid(session, windows.front()) != reopened;
        },
        60s));
    EXPECT_EQ(session.run(INSTALLED_SHELL.string(), {"--halvoran-maintenance-exit"}).code, 0);
    // Until the ending shell has let go of the session's instance name, a new start would hand
    // itself over to it and end.
    EXPECT_TRUE(eventually(
        [&] {
            return session
                       .run("/usr/bin/gdbus",
                            {"call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                             "/org/freedesktop/DBus", "--method",
                             "org.freedesktop.DBus.NameHasOwner", "com.halvoran.desktop"})
                       .out.find("false") != std::string::npos;
        },
        30s));

    // The prompt declined: nothing installed, N comes back, and the log says why.
    session.unset_env("HALVORAN_STANDIN_ELEVATOR_BEFORE");
    session.set_env("HALVORAN_STANDIN_ELEVATOR_ANSWER", "declined");
    auto declining_shell = update_from_installed_shell();
    EXPECT_EQ(declining_shell.wait(120s).code, 0);
    EXPECT_TRUE(session.wait_for_log_line("update_install_declined", "declined", 120s));
    EXPECT_EQ(installed_version(session), old_version);
    EXPECT_TRUE(session.wait_for_window(TITLE, true, 60s));
    // Declining was the user's own answer: no message about it.
    EXPECT_TRUE(session.visible_windows(NOT_INSTALLED_TITLE).empty());
}

TEST_F(PackageUpdate, TheRootSideInstallsOnlyASignedNewerPackageOfOursAndLeavesTheInstallWhole) {
    const auto marker = fs::path("/tmp") / fmt::format("halvoran-intruder-{}", ::getpid());
    fs::remove(marker);
    // On the file system of the user's folders, which a hard link cannot leave.
    const auto secret = session.root() / "root-only-secret";
    struct Case {
        const char* name;
        std::function<fs::path()> staged;
        int code;
        std::string said;
    };
    const Case cases[] = {
        {"the installed version again, signed",
         [&] { return stage(old_deb, sign(old_deb, "dev-updater.key")); }, 5,
         fmt::format("version {}, which is not newer than the installed {}", old_version,
                     old_version)},
        {"an older version, signed",
         [&] {
             const auto deb = make_package("halvoran-desktop", "0.0.1", "amd64");
             return stage(deb, sign(deb, "dev-updater.key"));
         },
         5, "version 0.0.1, which is not newer"},
        {"another package, signed, whose maintainer script would run as root",
         [&] {
             const auto deb = make_package("halvoran-package-test-intruder", "1.0", "amd64", "",
                                           "#!/bin/sh\ntouch '" + marker.string() + "'\n");
             return stage(deb, sign(deb, "dev-updater.key"));
         },
         5, "the package is halvoran-package-test-intruder, not halvoran-desktop"},
        {"our package for another architecture, signed",
         [&] {
             const auto deb = make_package("halvoran-desktop", "99.0.0", "arm64");
             return stage(deb, sign(deb, "dev-updater.key"));
         },
         5, "built for arm64, not for amd64"},
        {"a newer package whose dependency no source has, signed",
         [&] {
             const auto deb = make_package("halvoran-desktop", "99.0.0", "amd64",
                                           "Depends: halvoran-package-test-missing (>= 1)\n");
             return stage(deb, sign(deb, "dev-updater.key"));
         },
         4, "Depends: halvoran-package-test-missing (>= 1) but it is not installable"},
        {"the new package in a folder that is not the asking user's",
         [&] { return stage(new_deb, sign(new_deb, "dev-updater.key"), 0); }, 3,
         "belongs to user 0, not to the user who asked"},
        // A second name of a file only root may read, as anyone may make one where
        // fs.protected_hardlinks is off: the root side would have read it, and copied it where
        // the user could read it, before the signature check refused it.
        {"a hard link to a file only root may read, in the user's own folder",
         [&] {
             const auto staging = stage(new_deb, sign(new_deb, "dev-updater.key"));
             fs::remove(staging / "halvoran-desktop.deb");
             write_file(secret, "root's secret\n");
             ::chmod(secret.c_str(), 0600);
             fs::create_hard_link(secret, staging / "halvoran-desktop.deb");
             return staging;
         },
         3, "the staged package belongs to user 0, not to the user who asked"},
        {"the newer package of ours, which the administrator holds",
         [&] {
             EXPECT_EQ(system_run(session, "/usr/bin/apt-mark", {"hold", "halvoran-desktop"}).code,
                       0);
             return stage(new_deb, sign(new_deb, "dev-updater.key"));
         },
         3,
         "the administrator holds halvoran-desktop (apt-mark hold); updates of it are not "
         "installed until the hold is released"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto staging = c.staged();
        auto result = run_root_side(staging);
        EXPECT_EQ(result.code, c.code) << result.out << result.err;
        EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
        EXPECT_EQ(installed_version(session), old_version);
        EXPECT_FALSE(fs::exists(marker));
        expect_package_system_whole();
    }
    EXPECT_EQ(system_run(session, "/usr/bin/apt-mark", {"unhold", "halvoran-desktop"}).code, 0);
    // The prompt was asked for the root side alone, with the staging folder alone.
    const auto prompts = read_jsonl(session.root() / "elevator.jsonl");
    ASSERT_EQ(prompts.size(), std::size(cases));
    for (const auto& prompt : prompts) {
        EXPECT_EQ(prompt["program"], ROOT_SIDE.string());
        EXPECT_EQ(prompt["args"].size(), 1u);
    }

    // The newer package installs, also for a caller whose own file-size limit (1 MiB) is far
    // below the size of the files it holds. A hard limit only root may lift; where even root
    // may not (a container without CAP_SYS_RESOURCE, as CI's), nothing is begun under it.
    ASSERT_GT(fs::file_size(INSTALLED_SHELL), 1024u * 1024);
    const auto staging = stage(new_deb, sign(new_deb, "dev-updater.key"));
    if (!root_may_raise_hard_limits()) {
        auto refused = run_root_side(staging, {"/usr/bin/prlimit", "--fsize=1048576", "--"});
        EXPECT_EQ(refused.code, 3) << refused.out << refused.err;
        EXPECT_NE(refused.err.find("the file-size limit this program was started with (1048576 "
                                   "bytes) cannot be lifted"),
                  std::string::npos)
            << refused.err;
        EXPECT_EQ(installed_version(session), old_version);
        expect_package_system_whole();
    }
    const auto limit =
        root_may_raise_hard_limits() ? "--fsize=1048576" : "--fsize=1048576:unlimited";
    auto installed = run_root_side(staging, {"/usr/bin/prlimit", limit, "--"});
    EXPECT_EQ(installed.code, 0) << installed.out << installed.err;
    EXPECT_EQ(installed_version(session), new_version);
    expect_package_system_whole();
    // Nothing of the root side's is left in the user's folder but what the user staged.
    EXPECT_TRUE(fs::exists(staging / "halvoran-desktop.deb"));
}

// A local package source, as the machine's sources would carry a new dependency: a folder
// with one package and its index, named in a sources list of its own, whose index apt reads
// in; all of it goes again at the end, the machine's other lists untouched.
class TestPackageSource {
  public:
    TestPackageSource(Session& session, const fs::path& dependency) : session_(session) {
        dir_ = fs::path("/tmp") / fmt::format("halvoran-test-source-{}", ::getpid());
        fs::create_directories(dir_);
        ::chmod(dir_.c_str(), 0755);
        fs::copy_file(dependency, dir_ / dependency.filename(),
                      fs::copy_options::overwrite_existing);
        auto index = session.run_as_tester(
            "/bin/sh",
            {"-c", "cd '" + dir_.string() + "' && dpkg-scanpackages --multiversion . > Packages"});
        EXPECT_EQ(index.code, 0) << index.err;
        write_file(LIST, "deb [trusted=yes] file:" + dir_.string() + " ./\n");
        auto read = session.run_as_tester("/usr/bin/apt-get", list_options("update"), 120s);
        EXPECT_EQ(read.code, 0) << read.out << read.err;
    }
    ~TestPackageSource() {
        std::error_code ignored;
        fs::remove(LIST, ignored);
        // The index apt read in from it, which apt update would otherwise remove later.
        std::string lists_name = dir_.string();
        std::replace(lists_name.begin(), lists_name.end(), '/', '_');
        for (const auto& entry : fs::directory_iterator("/var/lib/apt/lists", ignored))
            if (entry.path().filename().string().starts_with(lists_name))
                fs::remove(entry.path(), ignored);
        fs::remove_all(dir_, ignored);
    }

  private:
    static constexpr const char* LIST = "/etc/apt/sources.list.d/halvoran-package-test.list";
    std::vector<std::string> list_options(const std::string& command) {
        return {"-o", std::string("Dir::Etc::sourcelist=") + LIST,
                "-o", "Dir::Etc::sourceparts=-",
                "-o", "APT::Get::List-Cleanup=0",
                "-q", command};
    }
    Session& session_;
    fs::path dir_;
};

// An install whose maintainer script failed, and one that was cut short while dpkg unpacked,
// leave our package half-way; the next signed package of ours mends it, as installing it with
// apt would, or the user is told the commands that mend what apt will not install over.
TEST_F(PackageUpdate, AFailedInstallDoesNotBlockTheNextUpdate) {
    const auto next = [&](int n) { return fmt::format("{}+{}", new_version, n); };
    const auto root_side_of = [&](const fs::path& deb) {
        return run_root_side(stage(deb, sign(deb, "dev-updater.key")));
    };

    // The postinst fails: apt says so, and dpkg holds the package half set up.
    const auto failing =
        repack_with_script(next(1), "postinst", "echo 'cannot set up' >&2\nexit 1\n");
    auto failed = root_side_of(failing);
    EXPECT_EQ(failed.code, 4) << failed.err;
    EXPECT_NE(failed.err.find("post-installation script subprocess returned error exit status 1"),
              std::string::npos)
        << failed.err;
    EXPECT_EQ(package_state(session), std::make_pair(std::string("iF"), next(1)));
    // The next update installs over it, and leaves dpkg and apt whole.
    auto mended = root_side_of(repack_new(next(2), ""));
    EXPECT_EQ(mended.code, 0) << mended.err;
    EXPECT_EQ(package_state(session), std::make_pair(std::string("ii"), next(2)));
    expect_package_system_whole();

    // dpkg is killed while it unpacks the next one (its preinst ends dpkg, as a power cut or a
    // closed terminal would): the package is half-installed and dpkg's journal unfinished.
    const auto killer = repack_with_script(next(3), "preinst", "kill -KILL $PPID\n");
    auto killed = system_run(session, "/usr/bin/dpkg", {"-i", killer.string()});
    EXPECT_NE(killed.code, 0);
    EXPECT_TRUE(eventually([&] { return package_state(session).first == "iHR"; }, 30s))
        << package_state(session).first;
    // apt installs nothing until dpkg has finished its journal: the user is told how.
    const auto after_cut = repack_new(next(4), "");
    auto refused = root_side_of(after_cut);
    EXPECT_EQ(refused.code, 4) << refused.err;
    EXPECT_NE(
        refused.err.find("run \"sudo dpkg --configure -a\", then \"sudo apt-get install -f\""),
        std::string::npos)
        << refused.err;
    EXPECT_EQ(package_state(session), std::make_pair(std::string("iHR"), next(2)));
    // Done as told, the update installs over the half-installed package.
    EXPECT_EQ(system_run(session, "/usr/bin/dpkg", {"--configure", "-a"}).code, 0);
    auto installed = root_side_of(after_cut);
    EXPECT_EQ(installed.code, 0) << installed.err;
    EXPECT_EQ(package_state(session), std::make_pair(std::string("ii"), next(4)));
    expect_package_system_whole();
}

TEST_F(PackageUpdate, ANewDependencyOfTheUpdateIsInstalledFromTheMachinesSources) {
    const auto dependency = make_package("halvoran-package-test-dependency", "1.0", "all");
    TestPackageSource source(session, dependency);
    const auto update = repack_new(new_version, "halvoran-package-test-dependency (>= 1.0)");
    auto result = run_root_side(stage(update, sign(update, "dev-updater.key")));
    EXPECT_EQ(result.code, 0) << result.out << result.err;
    EXPECT_EQ(installed_version(session), new_version);
    auto status = system_run(session, "/usr/bin/dpkg-query",
                             {"-W", "-f=${Status}", "halvoran-package-test-dependency"});
    EXPECT_EQ(status.out, "install ok installed");
    expect_package_system_whole();
    // Both go at once (the dependency cannot go while the update needs it), after the program
    // the test put beside the shell, so that nothing of theirs stays.
    fs::remove(INSTALLED_SIDECAR);
    auto purged = system_run(session, "/usr/bin/dpkg",
                             {"--purge", "halvoran-desktop", "halvoran-package-test-dependency"});
    EXPECT_EQ(purged.code, 0) << purged.out << purged.err;
}

TEST_F(PackageUpdate, APackageToolThatHoldsTheLockIsWaitedForABoundedTime) {
    const auto staging = stage(new_deb, sign(new_deb, "dev-updater.key"));
    HeldLock lock;
    ASSERT_TRUE(lock.held) << "another package tool is running";
    // apt-get, waiting for the lock as the root side's package tool.
    const auto waiting_apt = [](pid_t root_side) { return apt_below(root_side); };

    // Ended by a signal while it waits: said as such, nothing changed.
    {
        const auto [program, args] = root_side_line(staging);
        auto root_side = session.start(program, args);
        pid_t apt = 0;
        ASSERT_TRUE(eventually([&] { return (apt = waiting_apt(root_side.pid())) != 0; }, 60s));
        ::kill(apt, SIGKILL);
        auto ended = root_side.wait(60s);
        EXPECT_EQ(ended.code, 4) << ended.err;
        EXPECT_NE(ended.err.find("apt-get was ended by signal 9 (SIGKILL)"), std::string::npos)
            << ended.err;
        EXPECT_EQ(installed_version(session), old_version);
    }
    // Held past the wait: the user is told who holds it, nothing changed.
    {
        auto result = run_root_side(staging);
        EXPECT_EQ(result.code, 4) << result.err;
        EXPECT_NE(result.err.find("another program is installing or removing software (process " +
                                  std::to_string(::getpid())),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(result.err.find("..."), std::string::npos) << result.err;
        EXPECT_EQ(installed_version(session), old_version);
    }
    // Let go of after a while, with a package whose dependency no source has: the reason is
    // the dependency, not the wait that came before it.
    {
        const auto deb = make_package("halvoran-desktop", "99.0.0", "amd64",
                                      "Depends: halvoran-package-test-missing (>= 1)\n");
        const auto [program, args] = root_side_line(stage(deb, sign(deb, "dev-updater.key")));
        auto root_side = session.start(program, args);
        ASSERT_TRUE(eventually([&] { return waiting_apt(root_side.pid()) != 0; }, 60s));
        std::this_thread::sleep_for(1500ms);
        lock.release();
        auto ended = root_side.wait(120s);
        EXPECT_EQ(ended.code, 4) << ended.err;
        EXPECT_NE(ended.err.find("Depends: halvoran-package-test-missing (>= 1) but it is not "
                                 "installable"),
                  std::string::npos)
            << ended.err;
        EXPECT_EQ(ended.err.find("another program"), std::string::npos) << ended.err;
        EXPECT_EQ(installed_version(session), old_version);
        lock.take();
        ASSERT_TRUE(lock.held);
    }
    // Let go of while it waits: the update installs.
    const auto [program, args] = root_side_line(staging);
    auto root_side = session.start(program, args);
    ASSERT_TRUE(eventually([&] { return waiting_apt(root_side.pid()) != 0; }, 60s));
    lock.release();
    auto ended = root_side.wait(300s);
    EXPECT_EQ(ended.code, 0) << ended.err;
    EXPECT_EQ(installed_version(session), new_version);
    expect_package_system_whole();
}

TEST_F(PackageUpdate, ThroughThePromptTheShellRunsAsTheElevatedWorkerAndNothingElse) {
    // A folder of root's, which the installer mode would remove as a staging folder.
    std::string folder = (fs::temp_directory_path() / "halvoran-root-owned-XXXXXX").string();
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    // Root's own folders of the shell, which a shell that started would make.
    const fs::path roots[] = {
        "/root/.config/com.halvoran.desktop", "/root/.cache/com.halvoran.desktop",
        "/root/.local/state/com.halvoran.desktop", "/root/.local/share/com.halvoran.desktop"};
    std::vector<bool> existed;
    for (const auto& dir : roots) existed.push_back(fs::exists(dir));
    const std::vector<std::string> lines[] = {
        {},
        {"--halvoran-background"},
        {"--halvoran-update-installer", folder},
        {"--halvoran-renderer-relaunch-helper"},
        {"--halvoran-maintenance-exit"},
        {"--elevated-run-as-well", "1", "t"},
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(line.empty() ? "no arguments" : line.front());
        std::vector<std::string> args{INSTALLED_SHELL.string()};
        args.insert(args.end(), line.begin(), line.end());
        auto result = session.run((prompt_dir / "pkexec").string(), args, 60s);
        EXPECT_EQ(result.code, 2) << result.err;
        EXPECT_NE(result.err.find("refusing to run with administrator rights"), std::string::npos)
            << result.err;
        EXPECT_TRUE(fs::is_directory(folder));
        for (size_t i = 0; i < std::size(roots); ++i)
            EXPECT_EQ(fs::exists(roots[i]), existed[i]) << roots[i];
    }
    fs::remove_all(folder);
}

// The real prompt: pkexec with polkitd and the package's own policy, for an account that an
// administrator's rule lets install updates without a password. Started from a terminal, as
// an administrator may start it, with pkexec leading the terminal's foreground process group;
// while apt waits for another tool's lock the user presses Ctrl+C and Ctrl+\, then closes the
// terminal: the install goes on and completes once the lock is let go of, and nothing of it is
// left in /tmp.
TEST_F(PackageUpdate, ThroughTheRealPromptTheUpdateInstallsAndTheTerminalCannotEndIt) {
    SystemPolkit polkit;
    ASSERT_EQ(polkit.error(), "");
    const auto user = ::getpwuid(session.user()->uid);
    ASSERT_NE(user, nullptr);
    ASSERT_TRUE(polkit.allow(session, user->pw_name, "com.halvoran.desktop.update-install"));
    const auto staging = stage(new_deb, sign(new_deb, "dev-updater.key"));
    HeldLock lock;
    ASSERT_TRUE(lock.held) << "another package tool is running";

    TerminalJob job(session, "/usr/bin/pkexec", {ROOT_SIDE.string(), staging.string()});
    ASSERT_TRUE(job.started()) << job.error();
    pid_t apt = 0;
    ASSERT_TRUE(eventually([&] { return (apt = apt_below(job.pid())) != 0; }, 60s))
        << "the root side did not reach apt through the real prompt";
    job.press("\x03");  // Ctrl+C: SIGINT to the terminal's foreground group
    job.press("\x1c");  // Ctrl+\: SIGQUIT
    std::this_thread::sleep_for(300ms);
    job.hang_up();  // the terminal closes: SIGHUP
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(process_gone(apt)) << "the terminal ended the package tool";
    lock.release();
    EXPECT_EQ(job.wait(300s), 0);
    EXPECT_EQ(installed_version(session), new_version);
    expect_package_system_whole();
}

// A session with no polkit authentication agent (and no terminal for pkexec to ask in): the
// user reads that no administrator prompt is available and how to install the update by hand;
// the package stays where the message says, and the command it names installs it.
TEST_F(PackageUpdate, WithoutAnAuthenticationAgentTheUserIsToldHowToInstallTheUpdateByHand) {
    SystemPolkit polkit;
    ASSERT_EQ(polkit.error(), "");
    session.unset_env("HALVORAN_TEST_ELEVATOR");
    serve_update(read_text(new_deb), sign(new_deb, "dev-updater.key"));
    // Out of any terminal the test itself may run in, as a desktop's launcher starts it.
    auto shell = session.start("/usr/bin/setsid", {"--wait", INSTALLED_SHELL.string()});
    ASSERT_TRUE(session.wait_for_window(TITLE, true, 60s));
    {
        WebDriver driver(session, AttachTo{inspector_port});
        ASSERT_TRUE(driver.ok()) << driver.error();
        start_update(driver);
    }
    EXPECT_EQ(shell.wait(120s).code, 0);
    ASSERT_TRUE(session.wait_for_log_line(
        "update_install_failed", "no administrator prompt is available in this session", 120s));
    EXPECT_EQ(installed_version(session), old_version);
    ASSERT_TRUE(session.wait_for_window(NOT_INSTALLED_TITLE, true, 60s));
    if (const auto shots = env("HALVORAN_TEST_SCREENSHOT_DIR"))
        session.screenshot(fs::path(*shots) / "update-without-prompt.png");
    // The package the message names is there, kept for the user.
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(session.cache_dir() / "updater-staging"))
        kept.push_back(entry.path() / "halvoran-desktop.deb");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(fs::exists(kept.front()));
    EXPECT_TRUE(fs::exists(kept.front().parent_path() / "kept-for-manual-install"));
    EXPECT_TRUE(eventually(
        [&] {
            const auto messages = session.visible_windows(NOT_INSTALLED_TITLE);
            if (messages.empty()) return true;
            session.run("/usr/bin/xdotool", {"windowfocus", "--sync", messages.front()});
            session.run("/usr/bin/xdotool", {"key", "Return"});
            return session.wait_for_window(NOT_INSTALLED_TITLE, false, 3s);
        },
        30s));
    EXPECT_TRUE(session.wait_for_window(TITLE, true, 60s));
    // What the message tells the user to run, run as an administrator would.
    auto by_hand = system_run(session, "/usr/bin/apt", {"install", "--yes", kept.front().string()});
    EXPECT_EQ(by_hand.code, 0) << by_hand.out << by_hand.err;
    EXPECT_EQ(installed_version(session), new_version);
    expect_package_system_whole();
}

// A feed entry whose package the root side refused as not one to install here (the feed says
// N+1, the package inside is N) is not offered again by the restarted shell, so the user is not
// asked for the password again and again; once the feed signs another package it is offered.
TEST_F(PackageUpdate, AnEntryRefusedAsNotNewerIsNotOfferedAgainUntilTheFeedChanges) {
    serve_update(read_text(old_deb), sign(old_deb, "dev-updater.key"));
    auto old_shell = update_from_installed_shell();
    EXPECT_EQ(old_shell.wait(120s).code, 0);
    ASSERT_TRUE(session.wait_for_log_line("update_install_failed", "not newer", 120s));
    EXPECT_TRUE(eventually(
        [&] {
            const auto messages = session.visible_windows(NOT_INSTALLED_TITLE);
            if (messages.empty()) return false;
            session.run("/usr/bin/xdotool", {"windowfocus", "--sync", messages.front()});
            session.run("/usr/bin/xdotool", {"key", "Return"});
            return session.wait_for_window(NOT_INSTALLED_TITLE, false, 3s);
        },
        60s));
    const auto record = session.cache_dir() / "updates" / "refused-update.json";
    ASSERT_TRUE(fs::exists(record));
    const auto recorded = nlohmann::json::parse(read_text(record));
    EXPECT_EQ(recorded["version"], new_version);
    EXPECT_NE(recorded["reason"].get<std::string>().find("not newer"), std::string::npos);
    // The installer process started the installed shell again; the test's next start is told
    // again to take itself for N (the installer process does not pass that on).
    ASSERT_TRUE(session.wait_for_window(TITLE, true, 60s));
    EXPECT_EQ(session.run(INSTALLED_SHELL.string(), {"--halvoran-maintenance-exit"}).code, 0);
    ASSERT_TRUE(eventually([&] { return session.visible_windows(TITLE).empty(); }, 30s));
    ASSERT_TRUE(eventually(
        [&] {
            return session
                       .run("/usr/bin/gdbus",
                            {"call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                             "/org/freedesktop/DBus", "--method",
                             "org.freedesktop.DBus.NameHasOwner", "com.halvoran.desktop"})
                       .out.find("false") != std::string::npos;
        },
        30s));
    auto later_shell = start_installed_shell();
    ASSERT_TRUE(session.wait_for_window(TITLE, true, 60s));
    WebDriver driver(session, AttachTo{inspector_port});
    ASSERT_TRUE(driver.ok()) << driver.error();
    const auto check = [&] {
        return driver.execute_async(INVOKE_SCRIPT,
                                    nlohmann::json::array({"desktop_update_check", {}}));
    };
    auto again = check();
    EXPECT_EQ(again["ok"], true) << again.dump();
    EXPECT_TRUE(again["value"].is_null()) << again.dump();
    // The install is refused as up to date without a prompt.
    EXPECT_EQ(refused_update(driver).find("already up to date") != std::string::npos, true);
    EXPECT_EQ(read_jsonl(session.root() / "elevator.jsonl").size(), 1u);
    // The feed now signs the real N+1: offered again.
    serve_update(read_text(new_deb), sign(new_deb, "dev-updater.key"));
    auto offered = check();
    EXPECT_EQ(offered["value"]["version"], new_version) << offered.dump();
}

}  // namespace
