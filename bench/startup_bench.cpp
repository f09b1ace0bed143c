// The start-up and idle benchmark: the shell beside the floor program (bench/floor.cpp, what any
// shell on this engine must at least spend) and WebKitGTK's MiniBrowser showing the built page,
// in one run, interleaved, each run with fresh HOME and XDG directories, its own session bus and
// the stand-in command-line program. Prints medians and the shell's ratios to the floor.
//
// Start-up runs, one program after the other on one X display (Xvfb):
//   exec -> window mapped        the first top-level window is mapped (MapNotify on the root)
//   exec -> first page paint     the page's background colour covers part of that window
//   exec -> home with status     the Connect button's colour, drawn only from a real status
// The screen is read whenever the X server reports new drawing in the window (XDamage).
//
// Idle rounds, every variant at once, each on its own display, from 30 s after exec:
//   PSS of the program and its web and network processes at 30 s (and their private pages)
//   CPU seconds over the next 60 s, the program's reaped children (the command-line runs) apart
//   wake-ups a minute of each process (voluntary context switches of all its threads)
// with the window shown, and hidden in the tray (the shell's --halvoran-background; the floor
// builds its window and page but never shows it). With the window shown the floor runs twice:
// quiet after its one status, and polling as the shell's home does (a status every 2 s, a
// heartbeat every 5 s; bench_floor --poll). The rows against the polling floor show what the
// engine spends on that traffic, which no shell that polls at those intervals avoids. A third
// shown floor polls and also runs the two periodic threads that the shell must run beside its
// page (a 1 s tick that reads the service's status file, a 5 s tick that asks the main loop
// whether the window is shown; bench_floor --poll --ticks): the like-for-like floor, against
// which the goals are set.
//
//   startup_bench [--runs N] [--idle-rounds N] [--idle-seconds S] [--quick]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "proc_stats.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The exact colours the benchmark looks for (Xvfb draws them unchanged at depth 24): the page
// background of the first frame, and the accent colour of the Connect button.
constexpr uint32_t PAGE_BACKGROUND = 0xf7f7f9;
constexpr uint32_t BUTTON_COLOUR = 0x0a68d6;
// The shell's home skeleton, shown until the first status, draws the same button beside rows of
// this colour; a home with a real status has none of them.
constexpr uint32_t SKELETON_COLOUR = 0xf5f5f7;
constexpr int SKELETON_PIXELS = 1000;
// A button of 104 x 30 with its label holds about 3 000 pixels of its colour; link texts in the
// same colour hold a few hundred.
constexpr int BUTTON_PIXELS = 2000;
constexpr int BACKGROUND_PIXELS = 5000;
constexpr auto GRAB_EVERY = 4ms;
constexpr auto STARTUP_TIMEOUT = 30s;
constexpr const char* STANDIN_NAME = "halvoran";

struct Options {
    int runs = 11;
    int idle_rounds = 7;
    int settle_seconds = 30;
    int idle_seconds = 60;
    bool quick = false;
};

struct Subject {
    std::string name;
    std::vector<std::string> argv;
    bool tray = false;        // gets a status notifier watcher on its bus, as a desktop panel runs
    bool shows_status = false;  // draws the stand-in program's status
    bool state_dir = false;     // is given the stand-in's state directory (--state-dir)
};

// ---- processes ---------------------------------------------------------------------------

struct Environment {
    std::map<std::string, std::string> vars;
};

pid_t spawn(const std::vector<std::string>& argv, const Environment& env, const fs::path& out) {
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env.vars) env_text.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::close(fd);
        }
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    if (pid > 0) ::setpgid(pid, pid);
    return pid;
}

bool reaped(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

// Ends a process started here, with its process group and the processes it started.
void stop(pid_t pid) {
    if (pid <= 0) return;
    std::vector<pid_t> tree;
    for (const auto& sample : bench::sample_tree(pid, "")) tree.push_back(sample.pid);
    ::kill(-pid, SIGTERM);
    ::kill(pid, SIGTERM);
    const auto until = Clock::now() + 3s;
    bool gone = false;
    while (Clock::now() < until) {
        if (reaped(pid)) {
            gone = true;
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    if (!gone) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    for (pid_t child : tree) {
        if (child != pid) ::kill(child, SIGKILL);
    }
}

fs::path fresh_root(const std::string& label) {
    static std::mt19937 random{std::random_device{}()};
    auto root = fs::temp_directory_path() /
                fmt::format("halvoran-bench-{}-{}-{:06x}", ::getpid(), label, random() & 0xffffff);
    for (auto dir : {"home", "config", "cache", "state", "data", "runtime", "standin", "out"}) {
        fs::create_directories(root / dir);
    }
    fs::permissions(root / "runtime", fs::perms::owner_all);
    return root;
}

struct XServer {
    pid_t pid = -1;
    std::string display;
};

XServer start_xvfb(const fs::path& root) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    Environment env{{{"PATH", "/usr/bin:/bin"}}};
    XServer server;
    server.pid = spawn({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                        "1280x800x24", "-nolisten", "tcp", "-ac"},
                       env, root / "out" / "xvfb.log");
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) {
        stop(server.pid);
        return {};
    }
    server.display = ":" + number;
    return server;
}

// A session bus, and the environment of every program started in this run.
struct Session {
    fs::path root;
    pid_t bus = -1;
    pid_t watcher = -1;
    Environment env;
};

bool watcher_ready(const std::string& address) {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) {
        g_clear_error(&error);
        return false;
    }
    // The watcher takes its name before it exports its object, as Debian's does; a panel at
    // login has long been ready when the shell starts, so the shell starts once it answers.
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
    const bool ready = reply != nullptr;
    if (reply) g_variant_unref(reply);
    g_object_unref(connection);
    return ready;
}

std::optional<Session> start_session(const fs::path& root, const std::string& display,
                                     bool tray, const std::string& watcher_path) {
    Session session;
    session.root = root;
    const auto socket = root / "bus";
    const std::string address = "unix:path=" + socket.string();
    auto& vars = session.env.vars;
    vars = {
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"HOME", (root / "home").string()},
        {"DISPLAY", display},
        {"DBUS_SESSION_BUS_ADDRESS", address},
        {"XDG_CONFIG_HOME", (root / "config").string()},
        {"XDG_CACHE_HOME", (root / "cache").string()},
        {"XDG_STATE_HOME", (root / "state").string()},
        {"XDG_DATA_HOME", (root / "data").string()},
        {"XDG_RUNTIME_DIR", (root / "runtime").string()},
        {"HALVORAN_STANDIN_STATE", (root / "standin").string()},
        {"NO_AT_BRIDGE", "1"},
        {"GTK_A11Y", "none"},
        {"LANG", "C.UTF-8"},
    };
    session.bus = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                         "--address=" + address},
                        session.env, root / "out" / "dbus.log");
    const auto until = Clock::now() + 10s;
    while (!fs::exists(socket) && Clock::now() < until) std::this_thread::sleep_for(10ms);
    if (!fs::exists(socket)) {
        stop(session.bus);
        return std::nullopt;
    }
    if (tray) {
        session.watcher = spawn({watcher_path}, session.env, root / "out" / "watcher.log");
        const auto ready_by = Clock::now() + 10s;
        while (!watcher_ready(address) && Clock::now() < ready_by) std::this_thread::sleep_for(20ms);
    }
    return session;
}

void end_session(Session& session) {
    stop(session.watcher);
    stop(session.bus);
    std::error_code ignored;
    fs::remove_all(session.root, ignored);
}

// ---- the screen ----------------------------------------------------------------------------

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// Counts the pixels of two colours in a window.
struct Colours {
    int background = 0;
    int button = 0;
    int skeleton = 0;
};

std::optional<Colours> count_colours(Display* dpy, Window window) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(dpy, window, &attributes) || attributes.map_state != IsViewable) {
        return std::nullopt;
    }
    XImage* image = XGetImage(dpy, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    Colours colours;
    for (int y = 0; y < image->height; ++y) {
        for (int x = 0; x < image->width; ++x) {
            const uint32_t pixel = XGetPixel(image, x, y) & 0xffffff;
            if (pixel == PAGE_BACKGROUND) ++colours.background;
            if (pixel == BUTTON_COLOUR) ++colours.button;
            if (pixel == SKELETON_COLOUR) ++colours.skeleton;
        }
    }
    XDestroyImage(image);
    return colours;
}

struct StartupTimes {
    std::optional<double> mapped, painted, status;  // seconds after exec
    // CPU seconds of the program, its web and network processes and its reaped children by the
    // time its last mark was seen: what start-up cost, however busy the machine was.
    std::optional<double> cpu;
};

double tree_cpu_seconds(pid_t pid) {
    double total = 0;
    for (const auto& p : bench::sample_tree(pid, STANDIN_NAME)) {
        total += p.cpu_seconds;
        if (p.role == bench::Role::ui) total += p.children_cpu_seconds;
    }
    return total;
}

// Starts one subject on an X display the caller watches, and times its first frames.
StartupTimes time_startup(Display* dpy, int damage_base, const Subject& subject, Session& session) {
    StartupTimes times;
    XSync(dpy, False);
    while (XPending(dpy)) {
        XEvent ignored;
        XNextEvent(dpy, &ignored);
    }
    const auto start = Clock::now();
    const pid_t pid = spawn(subject.argv, session.env, session.root / "out" / "subject.log");
    const auto seconds = [&](Clock::time_point at) {
        return std::chrono::duration<double>(at - start).count();
    };
    Window window = 0;
    Damage damage = 0;
    bool dirty = false;
    Clock::time_point last_grab{};
    const int fd = ConnectionNumber(dpy);
    while (Clock::now() - start < STARTUP_TIMEOUT) {
        const bool done = subject.shows_status ? times.status.has_value() : times.painted.has_value();
        if (done) break;
        while (XPending(dpy)) {
            XEvent event;
            XNextEvent(dpy, &event);
            if (event.type == MapNotify && !window && !event.xmap.override_redirect) {
                times.mapped = seconds(Clock::now());
                window = event.xmap.window;
                damage = XDamageCreate(dpy, window, XDamageReportNonEmpty);
                dirty = true;
            } else if (event.type == damage_base + XDamageNotify) {
                dirty = true;
            }
        }
        const auto now = Clock::now();
        if (window && dirty && now - last_grab >= GRAB_EVERY) {
            dirty = false;
            last_grab = now;
            XDamageSubtract(dpy, damage, None, None);
            if (auto colours = count_colours(dpy, window)) {
                const auto at = seconds(Clock::now());
                if (std::getenv("HALVORAN_BENCH_TRACE")) {
                    std::fprintf(stderr, "[bench]     %s %.3f s: background %d, button %d, skeleton %d\n",
                                 subject.name.c_str(), at, colours->background, colours->button,
                                 colours->skeleton);
                }
                if (!times.painted && colours->background >= BACKGROUND_PIXELS) times.painted = at;
                if (!times.status && colours->button >= BUTTON_PIXELS &&
                    colours->skeleton < SKELETON_PIXELS) {
                    times.status = at;
                }
                const bool last_mark = subject.shows_status ? times.status.has_value() : times.painted.has_value();
                if (last_mark) times.cpu = tree_cpu_seconds(pid);
            }
            continue;
        }
        if (reaped(pid)) break;  // it ended early; what was seen is kept
        pollfd watch{fd, POLLIN, 0};
        const int wait_ms = dirty ? 1 : 50;
        ::poll(&watch, 1, wait_ms);
    }
    if (damage) XDamageDestroy(dpy, damage);
    XSync(dpy, False);
    stop(pid);
    return times;
}

// ---- idle rounds ---------------------------------------------------------------------------

struct IdleResult {
    std::map<bench::Role, double> pss_mib, private_mib, cpu_seconds, wakeups_per_minute;
    // "<role> <thread name>": wake-ups a minute of those threads.
    std::map<std::string, double> wakeups_by_thread;
    // The ui process's PSS by what is mapped (bench::parse_pss_by_mapping), MiB.
    std::map<std::string, double> ui_pss_by_mapping;
    double children_cpu_seconds = 0;
    bool ok = false;
};

struct IdleRun {
    Subject subject;
    fs::path root;
    XServer x;
    std::optional<Session> session;
    pid_t pid = -1;
    Clock::time_point started;
    std::vector<bench::ProcessSample> before;
    IdleResult result;
};

void sample_memory(IdleRun& run) {
    for (const auto& p : bench::sample_tree(run.pid, STANDIN_NAME)) {
        if (p.role == bench::Role::other) continue;
        run.result.pss_mib[p.role] += static_cast<double>(bench::pss_kib(p.pid).value_or(0)) / 1024.0;
        run.result.private_mib[p.role] += static_cast<double>(bench::private_kib(p.pid).value_or(0)) / 1024.0;
        if (p.role == bench::Role::ui)
            for (const auto& [mapping, kib] : bench::pss_kib_by_mapping(p.pid))
                run.result.ui_pss_by_mapping[mapping] += static_cast<double>(kib) / 1024.0;
    }
}

void finish_idle(IdleRun& run, double seconds) {
    const auto after = bench::sample_tree(run.pid, STANDIN_NAME);
    for (const auto& a : after) {
        auto before = std::find_if(run.before.begin(), run.before.end(),
                                   [&](const auto& b) { return b.pid == a.pid; });
        const bench::ProcessSample empty{a.pid, a.role, a.comm, 0, 0, {}};
        const auto d = bench::delta(before == run.before.end() ? empty : *before, a);
        if (d.role == bench::Role::other) continue;
        run.result.cpu_seconds[d.role] += d.cpu_seconds;
        run.result.wakeups_per_minute[d.role] += static_cast<double>(d.wakeups) * 60.0 / seconds;
        for (const auto& [name, count] : d.wakeups_by_thread)
            run.result.wakeups_by_thread[fmt::format("{} {}", bench::role_name(d.role), name)] +=
                static_cast<double>(count) * 60.0 / seconds;
        if (d.role == bench::Role::ui) run.result.children_cpu_seconds += d.children_cpu_seconds;
    }
    run.result.ok = std::any_of(after.begin(), after.end(),
                                [&](const auto& p) { return p.pid == run.pid; });
}

// ---- figures -------------------------------------------------------------------------------

std::optional<double> median(std::vector<double> values) {
    if (values.empty()) return std::nullopt;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::string load_text() {
    double one = 0, five = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf %lf", &one, &five) != 2) one = five = 0;
        std::fclose(f);
    }
    return fmt::format("{:.1f} (1 min), {:.1f} (5 min)", one, five);
}

std::string cell(std::optional<double> value, const char* unit, int decimals) {
    if (!value) return "—";
    return fmt::format("{:.{}f}{}", *value, decimals, unit);
}

std::string ratio(std::optional<double> a, std::optional<double> b) {
    if (!a || !b || *b <= 0) return "—";
    return fmt::format("{:.2f}", *a / *b);
}

void row(const std::string& label, const std::string& shell, const std::string& floor,
         const std::string& r, const std::string& mini) {
    std::printf("%-44s %12s %12s %7s %13s\n", label.c_str(), shell.c_str(), floor.c_str(), r.c_str(),
                mini.c_str());
}

std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> int { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
        if (arg == "--runs") {
            options.runs = std::max(1, next());
        } else if (arg == "--idle-rounds") {
            options.idle_rounds = std::max(0, next());
        } else if (arg == "--idle-seconds") {
            options.idle_seconds = std::max(1, next());
        } else if (arg == "--settle-seconds") {
            options.settle_seconds = std::max(1, next());
        } else if (arg == "--quick") {
            options.quick = true;
            options.runs = 3;
            options.idle_rounds = 0;
        } else {
            std::fprintf(stderr,
                         "usage: startup_bench [--runs N] [--idle-rounds N] [--idle-seconds S] "
                         "[--settle-seconds S] [--quick]\n");
            return 2;
        }
    }
    const std::string shell = env_or("HALVORAN_BENCH_SHELL", HALVORAN_SHELL_PATH);
    const std::string cli = env_or("HALVORAN_BENCH_CLI", HALVORAN_STANDIN_PATH);
    const std::string floor = env_or("HALVORAN_BENCH_FLOOR", HALVORAN_FLOOR_PATH);
    const std::string watcher = HALVORAN_SNI_WATCHER_PATH;
    const std::string page = env_or("HALVORAN_BENCH_PAGE", HALVORAN_WEB_DIST "/index.html");
    const std::string minibrowser = HALVORAN_MINIBROWSER_PATH;
    const bool have_mini = ::access(minibrowser.c_str(), X_OK) == 0;

    std::vector<Subject> subjects = {
        {"shell", {shell}, true, true},
        {"floor", {floor, "--cli", cli}, false, true},
    };
    if (have_mini) {
        // File pages may load their own module script and style sheet only with this setting.
        subjects.push_back({"MiniBrowser",
                            {minibrowser, "--allow-file-access-from-file-urls=true", "file://" + page},
                            false, false});
    }
    XSetErrorHandler(ignore_x_error);

    const auto load_before = load_text();
    std::fprintf(stderr, "[bench] start-up: %d runs a side, interleaved\n", options.runs);
    std::map<std::string, std::vector<double>> mapped, painted, status, startup_cpu;
    {
        auto xroot = fresh_root("x");
        auto x = start_xvfb(xroot);
        Display* dpy = x.pid > 0 ? XOpenDisplay(x.display.c_str()) : nullptr;
        int damage_base = 0, damage_error = 0;
        if (!dpy || !XDamageQueryExtension(dpy, &damage_base, &damage_error)) {
            std::fprintf(stderr, "[bench] no X display with the DAMAGE extension\n");
            return 1;
        }
        XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
        for (int run = 0; run < options.runs; ++run) {
            // Each round in another order, so no program always starts right after another.
            std::vector<size_t> order(subjects.size());
            for (size_t k = 0; k < order.size(); ++k) order[k] = (k + run) % subjects.size();
            for (size_t k : order) {
                const auto& subject = subjects[k];
                auto session = start_session(fresh_root(subject.name), x.display, subject.tray, watcher);
                if (!session) continue;
                const auto t = time_startup(dpy, damage_base, subject, *session);
                end_session(*session);
                if (t.mapped) mapped[subject.name].push_back(*t.mapped);
                if (t.painted) painted[subject.name].push_back(*t.painted);
                if (t.status) status[subject.name].push_back(*t.status);
                if (t.cpu) startup_cpu[subject.name].push_back(*t.cpu);
                std::fprintf(stderr, "[bench]   %-11s mapped %s  painted %s  status %s  cpu %s\n",
                             subject.name.c_str(), cell(t.mapped, " s", 3).c_str(),
                             cell(t.painted, " s", 3).c_str(), cell(t.status, " s", 3).c_str(),
                             cell(t.cpu, " s", 2).c_str());
            }
        }
        XCloseDisplay(dpy);
        stop(x.pid);
        std::error_code ignored;
        fs::remove_all(xroot, ignored);
    }

    // Idle rounds: all variants at once, so each sees the same machine.
    std::vector<Subject> idle_subjects = {
        {"shell shown", {shell}, true, true},
        {"floor shown", {floor, "--cli", cli}, false, true},
        {"floor polling shown", {floor, "--cli", cli, "--poll"}, false, true},
        {"floor ticks shown", {floor, "--cli", cli, "--poll", "--ticks"}, false, true, true},
        {"shell hidden", {shell, "--halvoran-background"}, true, true},
        {"floor hidden", {floor, "--cli", cli, "--hidden"}, false, true},
    };
    if (have_mini) idle_subjects.push_back({"MiniBrowser shown", subjects[2].argv, false, false});
    std::map<std::string, std::vector<IdleResult>> idle;
    for (int round = 0; round < options.idle_rounds; ++round) {
        std::fprintf(stderr, "[bench] idle round %d of %d (%d s)\n", round + 1, options.idle_rounds,
                     options.settle_seconds + options.idle_seconds);
        std::vector<IdleRun> runs;
        for (const auto& subject : idle_subjects) {
            IdleRun run;
            run.subject = subject;
            run.root = fresh_root("idle");
            run.x = start_xvfb(run.root);
            if (run.x.pid <= 0) continue;
            run.session = start_session(run.root, run.x.display, subject.tray, watcher);
            if (!run.session) {
                stop(run.x.pid);
                continue;
            }
            runs.push_back(std::move(run));
        }
        for (auto& run : runs) {
            auto argv = run.subject.argv;
            if (run.subject.state_dir) {
                argv.push_back("--state-dir");
                argv.push_back(run.session->env.vars.at("HALVORAN_STANDIN_STATE"));
            }
            run.started = Clock::now();
            run.pid = spawn(argv, run.session->env, run.root / "out" / "subject.log");
        }
        for (auto& run : runs) {
            std::this_thread::sleep_until(run.started + std::chrono::seconds(options.settle_seconds));
            sample_memory(run);
            run.before = bench::sample_tree(run.pid, STANDIN_NAME);
        }
        for (auto& run : runs) {
            std::this_thread::sleep_until(run.started + std::chrono::seconds(options.settle_seconds +
                                                                             options.idle_seconds));
            finish_idle(run, options.idle_seconds);
        }
        for (auto& run : runs) {
            stop(run.pid);
            end_session(*run.session);
            stop(run.x.pid);
            if (run.result.ok) idle[run.subject.name].push_back(run.result);
        }
    }
    const auto load_after = load_text();

    // ---- the table ----
    const auto med = [](const std::map<std::string, std::vector<double>>& m, const std::string& k) {
        auto it = m.find(k);
        return it == m.end() ? std::optional<double>() : median(it->second);
    };
    std::printf("\nStart-up and idle cost against the engine's floor (medians; ratio = shell / floor)\n");
    const auto idle_text = options.idle_rounds == 0
                               ? std::string("no idle rounds")
                               : fmt::format("{} idle rounds of {} s after {} s", options.idle_rounds,
                                             options.idle_seconds, options.settle_seconds);
    std::printf("%d start-ups a side, %s; %u cores; load %s before, %s after\n", options.runs,
                idle_text.c_str(), std::thread::hardware_concurrency(), load_before.c_str(),
                load_after.c_str());
    if (!have_mini) std::printf("MiniBrowser not found at %s: its column is empty\n", minibrowser.c_str());
    row("measure", "shell", "floor", "ratio", "MiniBrowser");
    const std::string mini = "MiniBrowser";
    for (const auto& [label, table] :
         {std::pair{"exec -> window mapped", &mapped}, std::pair{"exec -> first page paint", &painted},
          std::pair{"exec -> home with real status", &status}}) {
        const auto s = med(*table, "shell"), f = med(*table, "floor"), m = med(*table, mini);
        row(label, cell(s, " s", 3), cell(f, " s", 3), ratio(s, f), cell(m, " s", 3));
    }
    {
        const auto s = med(startup_cpu, "shell"), f = med(startup_cpu, "floor"), m = med(startup_cpu, mini);
        row("CPU to the home with status (all processes)", cell(s, " s", 2), cell(f, " s", 2), ratio(s, f),
            cell(m, " s", 2) + (m ? "*" : ""));
        if (m) std::printf("  * MiniBrowser: to its first page paint (its page gets no status)\n");
    }
    if (options.idle_rounds == 0) return 0;

    using bench::Role;
    const auto idle_median = [&](const std::string& name, auto pick) -> std::optional<double> {
        auto it = idle.find(name);
        if (it == idle.end()) return std::nullopt;
        std::vector<double> values;
        for (const auto& r : it->second) values.push_back(pick(r));
        return median(values);
    };
    const auto sum_of = [](const std::map<Role, double>& m) {
        double total = 0;
        for (const auto& [role, v] : m) total += v;
        return total;
    };
    const auto role_value = [](const std::map<Role, double>& m, Role role) {
        auto it = m.find(role);
        return it == m.end() ? 0.0 : it->second;
    };
    const auto three = [&](const std::string& name, auto member, int decimals, const char* unit) {
        std::string text;
        for (Role role : {Role::ui, Role::web, Role::network}) {
            auto v = idle_median(name, [&](const IdleResult& r) { return role_value(r.*member, role); });
            if (!text.empty()) text += " / ";
            text += v ? fmt::format("{:.{}f}", *v, decimals) : "—";
        }
        return text + unit;
    };
    const auto total_row = [&](const std::string& label, const std::string& shell_name,
                               const std::string& floor_name, const std::string& mini_name, auto pick,
                               const char* unit, int decimals) {
        auto s = idle_median(shell_name, pick), f = idle_median(floor_name, pick);
        auto m = mini_name.empty() ? std::optional<double>() : idle_median(mini_name, pick);
        row(label, cell(s, unit, decimals), cell(f, unit, decimals), ratio(s, f), cell(m, unit, decimals));
    };
    const auto pss = [&](const IdleResult& r) { return sum_of(r.pss_mib); };
    const auto priv = [&](const IdleResult& r) { return sum_of(r.private_mib); };
    const auto cpu = [&](const IdleResult& r) { return sum_of(r.cpu_seconds) + r.children_cpu_seconds; };
    const auto own_cpu = [&](const IdleResult& r) { return sum_of(r.cpu_seconds); };
    const auto runs_cpu = [&](const IdleResult& r) { return r.children_cpu_seconds; };
    const auto wakeups = [&](const IdleResult& r) { return sum_of(r.wakeups_per_minute); };
    const std::string mini_shown = have_mini ? "MiniBrowser shown" : "";
    const std::string polling = "floor polling shown";
    const std::string ticks = "floor ticks shown";
    const auto shown_rows = [&](const std::string& label, auto pick, const char* unit, int decimals) {
        total_row(label, "shell shown", "floor shown", mini_shown, pick, unit, decimals);
        total_row("  against the floor polling like the shell", "shell shown", polling, "", pick, unit, decimals);
        total_row("  against it with the shell's two ticks", "shell shown", ticks, "", pick, unit,
                  decimals);
    };
    shown_rows("PSS after 30 s (ui + web + network)", pss, " MiB", 1);
    shown_rows("private memory after 30 s", priv, " MiB", 1);
    shown_rows("CPU over 60 s idle, window shown", cpu, " s", 2);
    shown_rows("  of it the processes themselves", own_cpu, " s", 2);
    shown_rows("  of it the command-line runs", runs_cpu, " s", 2);
    total_row("CPU over 60 s idle, hidden in the tray", "shell hidden", "floor hidden", "", cpu, " s", 2);
    shown_rows("wake-ups a minute, shown (all processes)", wakeups, "", 0);
    total_row("wake-ups a minute, hidden", "shell hidden", "floor hidden", "", wakeups, "", 0);
    std::printf("\nEach process (ui / web / network)\n");
    const auto per_process = [&](const std::string& label, auto member, int decimals, const char* unit) {
        std::printf("%-44s %s\n", label.c_str(), "");
        for (const auto& name :
             {"shell shown", "floor shown", "floor polling shown", "floor ticks shown",
              "MiniBrowser shown", "shell hidden", "floor hidden"}) {
            if (!idle.contains(name)) continue;
            std::printf("  %-42s %s\n", name, three(name, member, decimals, unit).c_str());
        }
    };
    per_process("PSS after 30 s", &IdleResult::pss_mib, 1, " MiB");
    per_process("CPU over 60 s", &IdleResult::cpu_seconds, 2, " s");
    per_process("wake-ups a minute", &IdleResult::wakeups_per_minute, 0, "");

    // Where the ui process's memory over the floor is: medians by mapping (absent counts 0),
    // the mappings that differ by 0.2 MiB or more, largest difference first.
    std::printf(
        "\nPSS of the ui process after 30 s by mapping, window shown: shell / floor polling like "
        "it\n");
    std::set<std::string> mappings;
    for (const auto& name : {"shell shown", polling.c_str()}) {
        if (!idle.contains(name)) continue;
        for (const auto& r : idle.at(name))
            for (const auto& [mapping, v] : r.ui_pss_by_mapping) mappings.insert(mapping);
    }
    std::vector<std::tuple<double, std::string, double, double>> differing;
    for (const auto& mapping : mappings) {
        const auto pick = [&](const IdleResult& r) {
            auto it = r.ui_pss_by_mapping.find(mapping);
            return it == r.ui_pss_by_mapping.end() ? 0.0 : it->second;
        };
        const double s = idle_median("shell shown", pick).value_or(0);
        const double f = idle_median(polling, pick).value_or(0);
        if (std::abs(s - f) >= 0.2) differing.emplace_back(s - f, mapping, s, f);
    }
    std::sort(differing.rbegin(), differing.rend());
    for (const auto& [difference, mapping, s, f] : differing)
        std::printf("  %-42s %.1f / %.1f MiB (%+.1f)\n", mapping.c_str(), s, f, difference);

    // Which threads wake: the shell shown against the floor polling like it, without and with
    // the two ticks, by process and thread name (medians over the rounds; a thread absent in a
    // round counts 0 there).
    std::printf(
        "\nWake-ups a minute by thread, window shown: shell / floor polling like it / the same "
        "with the two ticks\n");
    std::set<std::string> threads;
    for (const auto& name : {"shell shown", polling.c_str(), ticks.c_str()}) {
        if (!idle.contains(name)) continue;
        for (const auto& r : idle.at(name))
            for (const auto& [thread, v] : r.wakeups_by_thread) threads.insert(thread);
    }
    for (const auto& thread : threads) {
        const auto pick = [&](const IdleResult& r) {
            auto it = r.wakeups_by_thread.find(thread);
            return it == r.wakeups_by_thread.end() ? 0.0 : it->second;
        };
        const auto s = idle_median("shell shown", pick), f = idle_median(polling, pick),
                   t = idle_median(ticks, pick);
        if (s.value_or(0) < 1 && f.value_or(0) < 1 && t.value_or(0) < 1) continue;
        std::printf("  %-42s %s / %s / %s\n", thread.c_str(), cell(s, "", 0).c_str(),
                    cell(f, "", 0).c_str(), cell(t, "", 0).c_str());
    }

    // The goals, each a ratio of this run's medians.
    std::printf("\nGoals (shell / floor, this run's medians)\n");
    const auto idle_ratio = [&](const std::string& shell_name, const std::string& floor_name,
                                auto pick) {
        auto s = idle_median(shell_name, pick), f = idle_median(floor_name, pick);
        return s && f && *f > 0 ? std::optional<double>(*s / *f) : std::nullopt;
    };
    const auto startup_ratio = [&](const std::map<std::string, std::vector<double>>& table) {
        auto s = med(table, "shell"), f = med(table, "floor");
        return s && f && *f > 0 ? std::optional<double>(*s / *f) : std::nullopt;
    };
    const auto goal = [](const char* label, std::optional<double> value, double bound) {
        std::printf("  %-60s %6s  goal <= %.2f  %s\n", label, ratio(value, 1.0).c_str(), bound,
                    !value            ? ""
                    : *value <= bound ? "met"
                                      : "not met");
    };
    goal("CPU a minute shown, against the floor with the two ticks",
         idle_ratio("shell shown", ticks, own_cpu), 1.2);
    goal("wake-ups a minute shown, against the floor with the two ticks",
         idle_ratio("shell shown", ticks, wakeups), 1.15);
    goal("exec -> home with real status, against the floor", startup_ratio(status), 1.15);
    goal("CPU to the home with status, against the floor", startup_ratio(startup_cpu), 1.2);
    goal("PSS after 30 s, against the floor polling like the shell",
         idle_ratio("shell shown", polling, pss), 1.08);
    goal("PSS after 30 s, against the floor with the two ticks",
         idle_ratio("shell shown", ticks, pss), 1.08);
    goal("CPU over 60 s hidden in the tray, against the floor hidden",
         idle_ratio("shell hidden", "floor hidden", cpu), 1.0);
    return 0;
}
