/*
 * Gives a test a desktop of its own: a private folder tree, an X server and a session bus, with
 * programs started inside them and watched from outside. The Session constructor brings these up
 * in that order, because the bus is given the display. Programs then go through start_as() and
 * spawn(), which put each in its own process group with its output in files, and a Process owns
 * that group until it is terminated. What a program did is read from those files, from X windows
 * or from the shell's JSON log, mostly by polling, since nothing announces a change. A Process
 * should end before its Session, whose destructor removes the folders.
 */
#include "integration/harness.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace halvoran::testing {
namespace {

// A window a test looks at can go away between finding it and reading it (a shell that ends
// meanwhile). Xlib's default handler would end the whole test program over the failed request;
// ignored, the request reads as a window without that property.
const bool X_ERRORS_IGNORED = [] {
    // Xlib keeps one error handler for the whole program, so this one call covers each connection
    // opened below. A failed request shows only in the return value of its call, which is why the
    // window functions check theirs.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    return true;
}();

extern "C" char** environ;

// Starts a program in a new process group with exactly the environment given. The program must be
// a full path, as execve does not search PATH. Only a failed fork throws; in the child, a failed
// change of user ends with code 126 and a failed exec with 127. The groups are set before the user
// id, because an ordinary user may no longer change them.
pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, const fs::path& out, const fs::path& err,
            const std::optional<SessionUser>& user, int keep_fd = -1) {
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        setpgid(0, 0);
        int in = open("/dev/null", O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        // Closes what the child inherited from the test, such as X connections and pipe ends.
        // keep_fd stays open under the same number, since Xvfb is told that number on its command
        // line.
        for (int fd = 3; fd < 1024; ++fd) {
            if (fd != keep_fd) close(fd);
        }
        // The output files stay the tester's; the program is the session user's from here on.
        if (user &&
            (setgroups(0, nullptr) != 0 || setgid(user->gid) != 0 || setuid(user->uid) != 0))
            _exit(126);
        // The pointers borrow the strings' own storage, so argv_text and env_text must outlive the
        // exec. Both arrays end with a null pointer, as execve requires.
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e2 : env_text) envp.push_back(e2.data());
        envp.push_back(nullptr);
        execve(program.c_str(), argv.data(), envp.data());
        // Reached only when execve failed. _exit skips the exit handlers and buffered output that
        // the fork copied from the test program.
        _exit(127);
    }
    // Parent and child both set the group, so it exists whichever runs first and a kill(-pid)
    // straight after the return finds it. If the child has already called exec, this call fails
    // without harm.
    setpgid(pid, pid);
    return pid;
}

// Looks in fixed folders rather than the tester's PATH, and returns the full path that spawn()
// needs. The first folder with the file wins.
std::string which(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        auto path = fs::path(dir) / name;
        if (fs::exists(path)) return path.string();
    }
    throw std::runtime_error("missing program " + name);
}

}  // namespace

// Returns the matching lines whole and in order. "(app:12): GLib-GObject-WARNING **: text"
// matches, the domain being "GLib-GObject"; a "Gtk-Message" line does not, and neither does a
// level without a domain and dash before it.
std::vector<std::string> toolkit_complaints(const std::string& output) {
    // GLib's log lines: "(program:pid): Domain-CRITICAL **: time: text", and the same with
    // WARNING, whatever the domain (Gtk, Gdk, GLib-GObject, GLib-GIO and so on).
    static const std::regex line(R"(^\(.*\): [A-Za-z0-9_-]+-(CRITICAL|WARNING) \*\*)");
    std::vector<std::string> found;
    std::istringstream lines(output);
    for (std::string text; std::getline(lines, text);) {
        if (std::regex_search(text, line)) found.push_back(text);
    }
    return found;
}

// The pictures go beside the shell's binary and not into a session's folder, so they outlast the
// session that took them.
std::string screenshot_path(const std::string& name) {
    auto dir = fs::path(HALVORAN_SHELL_PATH).parent_path() / "test-screenshots";
    fs::create_directories(dir);
    return (dir / name).string();
}

// A file that does not exist reads as empty text, so callers can poll for output or a log that has
// not been created yet.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Process::Process(pid_t pid, fs::path out, fs::path err) : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}

Process::Process(Process&& other) noexcept { *this = std::move(other); }

// The process held so far is ended first, or nothing would own it any more. status_ moves along so
// that a child already reaped is not waited for again, and the other object's pid_ becomes -1 so
// that its destructor does not kill the group just handed over.
Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        terminate();
        pid_ = other.pid_;
        status_ = other.status_;
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
        other.pid_ = -1;
    }
    return *this;
}

Process::~Process() { terminate(); }

// Also reaps the process: waitpid gives the exit status only once, so it is kept in status_ for
// wait() and later calls. A waitpid error counts as not running.
bool Process::running() {
    if (pid_ <= 0 || status_) return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        status_ = status;
        return false;
    }
    return r == 0;
}

// The factor by which wait() stretches its timeouts on slow machines, read from the environment
// once. Only a whole number from 1 to 100 counts: "5" gives 5, while "5x", "0" and "101" all give
// 1.
int test_time_scale() {
    static const int scale = [] {
        const char* text = std::getenv("HALVORAN_TEST_TIME_SCALE");
        if (text == nullptr) return 1;
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        return end != text && *end == '\0' && value >= 1 && value <= 100 ? static_cast<int>(value) : 1;
    }();
    return scale;
}

// Polls every 20 ms until the process ends or the scaled time is up; 10 s at scale 3 means 30 s.
// The output is returned in either case, but the code is set only after a normal exit, so a
// process ended by a signal has none, like one that timed out.
ProcessResult Process::wait(std::chrono::milliseconds timeout) {
    ProcessResult result;
    if (pid_ <= 0) return result;
    const auto until = std::chrono::steady_clock::now() + timeout * test_time_scale();
    while (!status_ && std::chrono::steady_clock::now() < until) {
        if (!running()) break;
        usleep(20000);
    }
    if (!status_) {
        // The whole group is killed, not just its leader. The status is then stored, so a later
        // terminate() sees the leader as already reaped and does not wait for it again.
        kill(-pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        status_ = status;
        result.out = out();
        result.err = err();
        return result;  // timed out: no code
    }
    if (WIFEXITED(*status_)) result.code = WEXITSTATUS(*status_);
    result.out = out();
    result.err = err();
    return result;
}

// Asks with SIGTERM first and gives the group 100 checks of 20 ms, about 2 s and not scaled,
// before SIGKILL. The group gets the final SIGKILL even when its leader had ended by itself.
void Process::terminate() {
    if (pid_ <= 0) return;
    if (running()) {
        kill(-pid_, SIGTERM);
        for (int i = 0; i < 100 && running(); ++i) usleep(20000);
        if (running()) {
            kill(-pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    // Whatever the process left in its group (web processes, helpers) goes too.
    kill(-pid_, SIGKILL);
    // Makes a second call, such as the destructor's, do nothing. The file paths stay, so out() and
    // err() can still be read.
    pid_ = -1;
}

// Read afresh from the file on each call, so it also shows what a running process has written so
// far. With files instead of pipes the process cannot block on output that nobody reads.
std::string Process::out() const { return read_text(out_); }
std::string Process::err() const { return read_text(err_); }

Session::Session() : Session(std::nullopt) {}

Session::Session(ScreenSize screen) : Session(std::nullopt, screen) {}

Session::Session(std::optional<SessionUser> user, ScreenSize screen) : user_(user) {
    std::random_device rd;
    // The process id and a random number keep test programs that run side by side out of each
    // other's folders.
    root_ = fs::temp_directory_path() / fmt::format("halvoran-it-{}-{:08x}", getpid(), rd());
    for (auto dir : {"home", "config", "cache", "state", "data", "runtime", "standin", "proc"}) {
        fs::create_directories(root_ / dir);
    }
    // The XDG rules want the runtime folder open to its owner only, which is mode 0700.
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
    // The session's folders are its user's; the programs' output files in proc/ stay the tester's.
    if (user_) {
        // Giving folders to another user takes root rights, so a session with its own user needs a
        // tester who has them.
        for (const auto& dir :
             {root_, root_ / "home", root_ / "config", root_ / "cache", root_ / "state",
              root_ / "data", root_ / "runtime", root_ / "standin"}) {
            if (chown(dir.c_str(), user_->uid, user_->gid) != 0)
                throw std::runtime_error("cannot give " + dir.string() + " to the session's user");
        }
    }

    // Xvfb picks a free display and writes its number to the pipe.
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    xvfb_ = spawn(which("Xvfb"),
                  {"-displayfd", std::to_string(fds[1]), "-screen", "0",
                   fmt::format("{}x{}x24", screen.width, screen.height), "-nolisten", "tcp", "-ac"},
                  {{"PATH", "/usr/bin:/bin"}}, root_ / "proc" / "xvfb.out",
                  root_ / "proc" / "xvfb.err", user_, fds[1]);
    // The test's copy of the write end must be closed before reading. Otherwise an Xvfb that dies
    // early would leave the pipe open and the read below would wait forever instead of seeing its
    // end.
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    // No digits before the end of the pipe means that Xvfb ended without choosing a display. A
    // number such as 99 becomes the display name ":99".
    if (number.empty()) throw std::runtime_error("Xvfb did not start: " + read_text(root_ / "proc" / "xvfb.err"));
    display_ = ":" + number;

    const auto bus = root_ / "bus";
    bus_address_ = "unix:path=" + bus.string();
    // With --nofork the daemon keeps the process id that spawn() returned, which the destructor
    // needs to kill and reap it.
    dbus_ = spawn(which("dbus-daemon"),
                  {"--session", "--nofork", "--nopidfile", "--address=" + bus_address_},
                  {{"PATH", "/usr/bin:/bin"}, {"HOME", home().string()}, {"DISPLAY", display_}},
                  root_ / "proc" / "dbus.out", root_ / "proc" / "dbus.err", user_);
    // The socket file appears once the daemon listens, so programs started after the constructor
    // find the bus there.
    if (!eventually([&] { return fs::exists(bus); }, 10s)) throw std::runtime_error("dbus-daemon did not start");
}

Session::~Session() {
    if (dbus_ > 0) {
        kill(-dbus_, SIGKILL);
        waitpid(dbus_, nullptr, 0);
    }
    if (xvfb_ > 0) {
        kill(-xvfb_, SIGKILL);
        waitpid(xvfb_, nullptr, 0);
    }
    // Setting the variable to any value keeps the folders for a look at the logs. The removal
    // takes an error code because a destructor must not throw.
    if (!std::getenv("HALVORAN_KEEP_TEST_DIRS")) {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
}

// Built from nothing rather than from the tester's environment, so the tester's own display, bus
// and settings do not leak in. Extra values replace the defaults, and removals come last, so a
// name in both lists is absent.
std::map<std::string, std::string> Session::environment() const {
    std::map<std::string, std::string> env{
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"HOME", home().string()},
        {"DISPLAY", display_},
        {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
        {"XDG_CONFIG_HOME", (root_ / "config").string()},
        {"XDG_CACHE_HOME", (root_ / "cache").string()},
        {"XDG_STATE_HOME", (root_ / "state").string()},
        {"XDG_DATA_HOME", (root_ / "data").string()},
        {"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
        {"HALVORAN_STANDIN_STATE", standin_state().string()},
        {"NO_AT_BRIDGE", "1"},
        {"GTK_A11Y", "none"},
        {"LANG", "C.UTF-8"},
    };
    for (const auto& [k, v] : extra_env_) env[k] = v;
    for (const auto& k : removed_env_) env.erase(k);
    return env;
}

Process Session::start_as(const std::optional<SessionUser>& user, const std::string& program,
                          const std::vector<std::string>& args) {
    // The counter gives each start its own output files; a reused name would be truncated by
    // spawn(). The environment is put together at this moment, so later changes to it do not reach
    // programs already running.
    const int n = ++process_counter_;
    auto out = root_ / "proc" / fmt::format("{}.out", n);
    auto err = root_ / "proc" / fmt::format("{}.err", n);
    return Process(spawn(program, args, environment(), out, err, user), out, err);
}

Process Session::start(const std::string& program, const std::vector<std::string>& args) {
    return start_as(user_, program, args);
}

Process Session::start_shell(const std::vector<std::string>& args) { return start(HALVORAN_SHELL_PATH, args); }

// The Process is local, so its destructor kills whatever the program left in its group once this
// returns. A program that must go on running needs start() and a Process that the test keeps.
ProcessResult Session::run(const std::string& program, const std::vector<std::string>& args,
                           std::chrono::milliseconds timeout) {
    auto process = start(program, args);
    return process.wait(timeout);
}

// Runs with the tester's own rights even when the session has a user, but in the same session
// environment.
ProcessResult Session::run_as_tester(const std::string& program,
                                     const std::vector<std::string>& args,
                                     std::chrono::milliseconds timeout) {
    auto process = start_as(std::nullopt, program, args);
    return process.wait(timeout);
}

std::vector<std::string> Session::visible_windows(const std::string& title) {
    // xdotool walks the window tree one request at a time; a window destroyed during the walk ends
    // it with an X error (BadWindow) and no output, which would read as "no such window". Finding
    // nothing is exit 1 with nothing on standard error, so only an error text means "ask again".
    ProcessResult result;
    for (int attempt = 0; attempt < 20; ++attempt) {
        // The title is used as a pattern and anchored at both ends, so "Halvoran" does not find
        // "Halvoran Settings". Characters special to regular expressions keep their meaning in it.
        result =
            run(which("xdotool"), {"search", "--onlyvisible", "--name", "^" + title + "$"}, 10s);
        if (result.code == 0 || result.err.find("X Error") == std::string::npos) break;
        std::this_thread::sleep_for(50ms);
    }
    std::vector<std::string> ids;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) ids.push_back(line);
    }
    return ids;
}

bool Session::wait_for_window(const std::string& title, bool visible, std::chrono::milliseconds timeout) {
    // One comparison serves both directions: with visible true it waits until the list has a
    // window, with false until the list is empty.
    return eventually([&] { return visible_windows(title).empty() != visible; }, timeout);
}

// Returns x, y, width and height, with the position counted from the screen's corner. A window
// that has gone, or a missing line in the output, gives no value rather than zeros.
std::optional<std::array<int, 4>> Session::window_geometry(const std::string& window_id) {
    auto result = run(which("xwininfo"), {"-id", window_id}, 10s);
    if (result.code != 0) return std::nullopt;
    std::array<int, 4> geometry{};
    const char* keys[] = {"Absolute upper-left X:", "Absolute upper-left Y:", "Width:", "Height:"};
    for (int i = 0; i < 4; ++i) {
        auto at = result.out.find(keys[i]);
        if (at == std::string::npos) return std::nullopt;
        geometry[i] = std::atoi(result.out.c_str() + at + std::char_traits<char>::length(keys[i]));
    }
    return geometry;
}

bool Session::screenshot(const fs::path& path) {
    auto result = run(which("import"), {"-window", "root", path.string()}, 20s);
    return result.code == 0 && fs::exists(path);
}

// Sends the message a window manager sends for its close button, so the program decides what
// follows. True means that the message was sent, not that the window closed.
bool Session::request_close(const std::string& window_id) {
    Display* x = XOpenDisplay(display_.c_str());
    if (!x) return false;
    // Base 0 accepts both the decimal ids that xdotool prints and hexadecimal ones with 0x.
    const Window window = std::stoul(window_id, nullptr, 0);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(x, window, False, NoEventMask, &event) != 0;
    XFlush(x);
    XCloseDisplay(x);
    return sent;
}

// Gives "instance/class", or an empty string if the window cannot be read. Xlib allocates both
// names, and the caller must free them.
std::string Session::window_class(const std::string& window_id) {
    Display* x = XOpenDisplay(display_.c_str());
    if (!x) return "";
    XClassHint hint{};
    std::string text;
    if (XGetClassHint(x, std::stoul(window_id, nullptr, 0), &hint) != 0) {
        text = fmt::format("{}/{}", hint.res_name ? hint.res_name : "",
                           hint.res_class ? hint.res_class : "");
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
    }
    XCloseDisplay(x);
    return text;
}

std::vector<unsigned long> Session::open_popup_menus() {
    std::vector<unsigned long> menus;
    Display* x = XOpenDisplay(display_.c_str());
    if (!x) return menus;
    const Atom type = XInternAtom(x, "_NET_WM_WINDOW_TYPE", False);
    const Atom popup = XInternAtom(x, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    // Only the root's direct children are looked at, and of those only the ones on screen, so a
    // menu that exists but is hidden does not count.
    if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count) != 0) {
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(x, children[i], &attributes) == 0 ||
                attributes.map_state != IsViewable)
                continue;
            Atom actual = None;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(x, children[i], type, 0, 16, False, XA_ATOM, &actual, &format,
                                   &items, &after, &data) == Success &&
                data != nullptr) {
                // A window may list several types in order of preference, and up to 16 are read
                // here; the popup type counts at any place. Xlib hands over 32-bit items as longs,
                // which is the size of Atom.
                const auto* atoms = reinterpret_cast<const Atom*>(data);
                for (unsigned long k = 0; k < items; ++k) {
                    if (atoms[k] == popup) menus.push_back(children[i]);
                }
                XFree(data);
            }
        }
        if (children) XFree(children);
    }
    XCloseDisplay(x);
    return menus;
}

// Takes the colour as 0xRRGGBB. A window that is gone or hidden gives 0, the same as one without
// that colour.
int Session::pixels_of_colour(unsigned long window, uint32_t rgb) {
    Display* x = XOpenDisplay(display_.c_str());
    if (!x) return 0;
    int found = 0;
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(x, window, &attributes) != 0 && attributes.map_state == IsViewable) {
        XImage* image =
            XGetImage(x, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
        if (image) {
            for (int py = 0; py < image->height; ++py) {
                for (int px = 0; px < image->width; ++px) {
                    // The mask drops bits above the 24 of colour: a pixel of 0xff0000ff is
                    // compared as 0x0000ff.
                    if ((XGetPixel(image, px, py) & 0xffffff) == rgb) ++found;
                }
            }
            XDestroyImage(image);
        }
    }
    XCloseDisplay(x);
    return found;
}

Process Session::start_xembed_tray() {
    // On a machine busy with other sessions' X servers a start now and then fails to open the
    // display; a panel that ends at once is started again rather than failing the test.
    std::string errors;
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto trayer = start(which("trayer"), {"--edge", "top", "--align", "left", "--widthtype",
                                              "request", "--height", "32", "--expand", "false"});
        if (eventually(
                [&] {
                    // The wait ends when the panel exits or when its window appears, so an early
                    // exit does not use up the 30 s. The running() check after it tells the two
                    // apart.
                    return !trayer.running() ||
                           !run(which("xdotool"), {"search", "--class", "trayer"}).out.empty();
                },
                30s) &&
            trayer.running()) {
            // Ownership goes to the caller, and the panel lives only as long as the returned
            // Process.
            return trayer;
        }
        errors += trayer.err();
        trayer.terminate();
    }
    throw std::runtime_error("trayer did not start: " + errors);
}

namespace {

// The first viewable window under `window` that an XEmbed embedder shows (it carries
// _XEMBED_INFO) and whose class instance is `instance`.
std::optional<unsigned long> find_xembed_client(Display* x, Window window, Atom info,
                                                const std::string& instance) {
    // Walks the tree depth first and tests a window before its children. One that does not match,
    // even a hidden one, is still searched below, because the icon sits inside the panel's
    // windows.
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(x, window, &attributes) != 0 && attributes.map_state == IsViewable) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        // A missing property is also reported as Success, but with type None, so both are checked.
        // Its content does not matter here, only that it exists.
        const bool embedded =
            XGetWindowProperty(x, window, info, 0, 2, False, AnyPropertyType, &type, &format,
                               &items, &after, &data) == Success &&
            type != None;
        if (data) XFree(data);
        XClassHint hint{};
        bool ours = false;
        if (embedded && XGetClassHint(x, window, &hint) != 0) {
            ours = hint.res_name && instance == hint.res_name;
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
        }
        if (ours) return window;
    }
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::optional<unsigned long> found;
    if (XQueryTree(x, window, &root, &parent, &children, &count) != 0) {
        for (unsigned i = 0; i < count && !found; ++i) {
            found = find_xembed_client(x, children[i], info, instance);
        }
        if (children) XFree(children);
    }
    return found;
}

}  // namespace

std::optional<unsigned long> Session::xembed_tray_icon() {
    // The icon is the shell's XEmbed client window, which carries the program's own class.
    // Windows may go while the tree is walked: their errors are ignored (X_ERRORS_IGNORED).
    Display* x = XOpenDisplay(display_.c_str());
    if (!x) return std::nullopt;
    // False makes X create the atom if no program has used it yet, so the search has a valid atom
    // even before any icon exists.
    const auto icon = find_xembed_client(x, DefaultRootWindow(x),
                                         XInternAtom(x, "_XEMBED_INFO", False), "halvoran-desktop");
    XCloseDisplay(x);
    return icon;
}

// Reads the whole log again on each call. A line that is not complete JSON, such as one still
// being written, is left out and picked up by a later call.
std::vector<nlohmann::json> Session::log_lines() {
    std::vector<nlohmann::json> lines;
    std::istringstream text(read_text(log_dir() / "halvoran-shell.log"));
    for (std::string line; std::getline(text, line);) {
        auto parsed = nlohmann::json::parse(line, nullptr, false);
        if (!parsed.is_discarded()) lines.push_back(std::move(parsed));
    }
    return lines;
}

// The search starts at the top of the log, so an event written before this call counts too. It
// therefore cannot show that an event happened a second time.
bool Session::wait_for_log_event(const std::string& event, std::chrono::milliseconds timeout) {
    return eventually(
        [&] {
            for (const auto& line : log_lines()) {
                if (line.value("event", "") == event) return true;
            }
            return false;
        },
        timeout);
}

// The event name must match exactly and the text may be any part of the message, but both must be
// in the same log line.
bool Session::wait_for_log_line(const std::string& event, const std::string& text,
                                std::chrono::milliseconds timeout) {
    return eventually(
        [&] {
            for (const auto& line : log_lines()) {
                if (line.value("event", "") == event &&
                    line.value("message", "").find(text) != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        timeout);
}

}  // namespace halvoran::testing
