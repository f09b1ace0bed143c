// Runs the real shell the way a user's session would: its own X display (Xvfb) and session bus
// (dbus-daemon), temporary HOME and XDG directories, the stand-in program beside the binary.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <array>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvoran::testing {

using namespace std::chrono_literals;

struct ProcessResult {
    std::optional<int> code;  // absent when the process was ended by a signal or timed out
    std::string out;
    std::string err;
};

class Process {
public:
    Process() = default;
    Process(pid_t pid, std::filesystem::path out, std::filesystem::path err);
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    ~Process();

    pid_t pid() const { return pid_; }
    bool running();
    // Waits for the exit; kills the process group when the time is up (code then absent).
    ProcessResult wait(std::chrono::milliseconds timeout = 20s);
    void terminate();
    std::string out() const;
    std::string err() const;

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path out_, err_;
};

// An ordinary account that a test running as root gives a whole session to: the X server, the
// bus and every program the session starts run as this user, and the session's folders are its.
struct SessionUser {
    uid_t uid = 0;
    gid_t gid = 0;
};

// The main window's title, by which the tests find it.
inline constexpr const char* TITLE = "Halvoran";
// The address of the page the shell serves.
inline constexpr const char* PAGE = "halvoran://localhost/index.html";

// The X screen of a session, in pixels.
struct ScreenSize {
    int width = 1280;
    int height = 800;
};

class Session {
public:
    Session();
    explicit Session(ScreenSize screen);
    explicit Session(std::optional<SessionUser> user, ScreenSize screen = {});
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path config_dir() const { return root_ / "config" / "com.halvoran.desktop"; }
    std::filesystem::path cache_dir() const { return root_ / "cache" / "com.halvoran.desktop"; }
    std::filesystem::path log_dir() const { return root_ / "state" / "com.halvoran.desktop" / "logs"; }
    std::filesystem::path standin_state() const { return root_ / "standin"; }
    const std::string& display() const { return display_; }

    std::map<std::string, std::string> environment() const;
    void set_env(const std::string& key, const std::string& value) { extra_env_[key] = value; }
    // Leaves `key` out of the environment of every later process of this session.
    void unset_env(const std::string& key) { removed_env_.push_back(key); }

    // Starts the shell binary with `args` (the program path is added).
    Process start_shell(const std::vector<std::string>& args = {});
    // Starts any program by absolute path in this session.
    Process start(const std::string& program, const std::vector<std::string>& args);
    // Runs a program to its end in this session.
    ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout = 20s);
    // The same as the test itself runs, not as the session's user (the package tool, say).
    ProcessResult run_as_tester(const std::string& program, const std::vector<std::string>& args,
                                std::chrono::milliseconds timeout = 20s);
    const std::optional<SessionUser>& user() const { return user_; }

    // X11 window ids whose title is exactly `title` and that are mapped.
    std::vector<std::string> visible_windows(const std::string& title);
    bool wait_for_window(const std::string& title, bool visible = true,
                         std::chrono::milliseconds timeout = 20s);
    // Geometry of an X window: x, y, width, height in root coordinates.
    std::optional<std::array<int, 4>> window_geometry(const std::string& window_id);
    bool screenshot(const std::filesystem::path& path);
    // Asks a window to close the way a window manager's close button does (WM_DELETE_WINDOW).
    bool request_close(const std::string& window_id);
    // The WM_CLASS of a window as "instance/class".
    std::string window_class(const std::string& window_id);
    // Mapped top-level windows that declare themselves popup menus (an open GtkMenu).
    std::vector<unsigned long> open_popup_menus();
    // How many pixels of a window have exactly the colour 0xRRGGBB.
    int pixels_of_colour(unsigned long window, uint32_t rgb);

    // Starts an XEmbed system tray (trayer) at the top left and waits until it runs; the first
    // icon in it sits around (16, 16).
    Process start_xembed_tray();
    // The X window of the shell's XEmbed tray icon, once it is docked.
    std::optional<unsigned long> xembed_tray_icon();

    // The shell log's lines, parsed.
    std::vector<nlohmann::json> log_lines();
    bool wait_for_log_event(const std::string& event, std::chrono::milliseconds timeout = 20s);
    // Waits for a line of `event` whose message contains `text`.
    bool wait_for_log_line(const std::string& event, const std::string& text,
                           std::chrono::milliseconds timeout = 20s);

private:
    Process start_as(const std::optional<SessionUser>& user, const std::string& program,
                     const std::vector<std::string>& args);

    std::optional<SessionUser> user_;
    std::filesystem::path root_;
    std::string display_;
    std::string bus_address_;
    pid_t xvfb_ = -1;
    pid_t dbus_ = -1;
    std::map<std::string, std::string> extra_env_;
    std::vector<std::string> removed_env_;
    int process_counter_ = 0;
};

// How many times longer the waits below may take: $HALVORAN_TEST_TIME_SCALE (a whole number, 1
// when unset). The sanitizer run sets it, since its instrumented shells start several times
// slower; the waits only bound how long a test looks for what it waits for.
int test_time_scale();

// Polls `predicate` every 50 ms until it holds or the time (scaled as above) is up.
template <typename F>
bool eventually(F&& predicate, std::chrono::milliseconds timeout = 20s) {
    const auto until = std::chrono::steady_clock::now() + timeout * test_time_scale();
    while (std::chrono::steady_clock::now() < until) {
        if (predicate()) return true;
        ::usleep(50000);
    }
    return predicate();
}

std::string read_text(const std::filesystem::path& path);

// Where a test leaves a screenshot named `name`: test-screenshots/ beside the shell.
std::string screenshot_path(const std::string& name);

// The GLib critical and warning lines (GTK's, GDK's, GLib's own) in a program's output.
std::vector<std::string> toolkit_complaints(const std::string& output);

}  // namespace halvoran::testing
