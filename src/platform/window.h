// Windows found by label, each with one web view. Only the main thread calls these.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/window_config.h"

namespace halvoran::platform {

struct PhysicalPosition {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

struct Monitor {
    PhysicalPosition position;
    PhysicalSize size;
    double scale_factor = 1.0;
    // The part that panels and docks leave to windows; empty when the backend cannot tell, which
    // means the whole monitor.
    PhysicalPosition work_position;
    PhysicalSize work_size;
};

// What a window is built from (the application's configuration describes the main window with it).
using WindowConfig = core::WindowConfig;

class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;

    // Requests.
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void close() = 0;  // asks to close: the close-request hook may refuse
    virtual void destroy() = 0;
    virtual void center() = 0;
    virtual void set_title(const std::string& title) = 0;
    virtual void set_size(uint32_t logical_width, uint32_t logical_height) = 0;
    virtual void set_position(PhysicalPosition position) = 0;
    virtual void set_resizable(bool resizable) = 0;
    // The smallest inner size the user can give a resizable window. Backends whose windows show
    // no outside page (the sign-in window's) take it from the builder alone.
    virtual void set_min_size(uint32_t logical_width, uint32_t logical_height) {}
    virtual void set_focusable(bool focusable) = 0;
    virtual void focus() = 0;
    virtual void minimize() = 0;
    virtual void unminimize() = 0;

    // Queries. A position that the windowing system does not report (Wayland) is absent.
    virtual bool is_visible() const = 0;
    virtual bool is_minimized() const = 0;
    virtual bool is_focused() const = 0;
    virtual std::optional<PhysicalPosition> outer_position() const = 0;
    virtual PhysicalSize outer_size() const = 0;
    // What the window manager's frame adds to the window's width and height; zero until the
    // window has been framed, and where the backend always knows the frame.
    virtual PhysicalSize frame_size() const { return {}; }
    virtual double scale_factor() const = 0;
    virtual std::optional<Monitor> current_monitor() const = 0;
    virtual std::optional<Monitor> primary_monitor() const = 0;
    virtual std::vector<Monitor> monitors() const = 0;

    // The web view.
    virtual void evaluate_script(const std::string& script) = 0;
    virtual void reload() = 0;
    virtual void navigate(const std::string& url) = 0;
    virtual std::string current_url() const = 0;
    // Ends the web view's content process: a page stuck in a script loop ignores a reload, so
    // the watchdog ends its process first. The view is blank until the next reload.
    virtual void terminate_web_process() = 0;
    // True from the end of the content process (a crash, a kill, terminate_web_process) until
    // the next load starts; a reload then starts a fresh process.
    virtual bool web_process_ended() const = 0;
    // False for a window of a build that hosts no web view: there is no page to supervise and
    // none to explain a close, and the web-view requests do nothing.
    virtual bool has_web_view() const { return true; }

    // Hooks. The close hook answers true to refuse the close request.
    virtual void set_close_request_hook(std::function<bool()> hook) = 0;
    virtual void set_page_load_hook(std::function<void(const std::string& url)> hook) = 0;
    // Called on the main thread when the content process ends by itself (crash, kill, memory
    // limit), never for terminate_web_process(); the text names the cause.
    virtual void set_web_process_terminated_hook(
        std::function<void(const std::string& reason)> hook) = 0;
    // Called on the main thread when the frame the window manager puts around the window changes
    // its size (it is known only once the window is shown), so outer_size() now counts another
    // frame. Backends that always know the frame never call it.
    virtual void set_frame_changed_hook(std::function<void()> hook) {}
};

class WindowManager {
public:
    virtual ~WindowManager() = default;
    virtual std::shared_ptr<Window> find(const std::string& label) = 0;
    virtual std::expected<std::shared_ptr<Window>, std::string> build(const WindowConfig& config) = 0;
};

}  // namespace halvoran::platform
