// A top-level window of the Windows backend, built from a window configuration. This build
// hosts no web view (the WebView2 runtime is not part of it): the window is a plain frame of the
// configured size, and the web-view requests do nothing. It shows the program's icon (icon
// resource 1) at its monitor's scale and follows the monitor's scale when it moves to another.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "platform/window.h"

namespace halvoran::platform::win32 {

class Win32Window final : public Window {
  public:
    // Main thread. The window is created hidden; `on_destroyed` runs once when it is destroyed.
    static std::expected<std::shared_ptr<Win32Window>, std::string> create(
        const WindowConfig& config, std::function<void(const std::string& label)> on_destroyed);
    ~Win32Window() override;

    HWND hwnd() const { return hwnd_; }

    const std::string& label() const override { return label_; }
    void show() override;
    void hide() override;
    void close() override;
    void destroy() override;
    void center() override;
    void set_title(const std::string& title) override;
    void set_size(uint32_t logical_width, uint32_t logical_height) override;
    void set_position(PhysicalPosition position) override;
    void set_resizable(bool resizable) override;
    void set_focusable(bool focusable) override;
    void focus() override;
    void minimize() override;
    void unminimize() override;

    bool is_visible() const override;
    bool is_minimized() const override;
    bool is_focused() const override;
    std::optional<PhysicalPosition> outer_position() const override;
    PhysicalSize outer_size() const override;
    double scale_factor() const override;
    std::optional<Monitor> current_monitor() const override;
    std::optional<Monitor> primary_monitor() const override;
    std::vector<Monitor> monitors() const override;

    // No web view: nothing to evaluate, load or end.
    void evaluate_script(const std::string&) override {}
    void reload() override {}
    void navigate(const std::string&) override {}
    std::string current_url() const override { return {}; }
    void terminate_web_process() override {}
    bool web_process_ended() const override { return false; }
    bool has_web_view() const override { return false; }

    void set_close_request_hook(std::function<bool()> hook) override {
        close_hook_ = std::move(hook);
    }
    void set_page_load_hook(std::function<void(const std::string&)> hook) override {
        page_load_hook_ = std::move(hook);
    }
    void set_web_process_terminated_hook(std::function<void(const std::string&)> hook) override {
        web_process_hook_ = std::move(hook);
    }

  private:
    Win32Window(const WindowConfig& config, std::function<void(const std::string&)> on_destroyed);
    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
    // The outer size in physical pixels for an inner size in logical pixels.
    SIZE outer_for_inner(uint32_t logical_width, uint32_t logical_height) const;
    // Loads the program's icon in the sizes of a scale (dots per inch) and hands it to the window.
    void apply_icons(UINT dpi);

    struct IconDeleter {
        void operator()(HICON icon) const { DestroyIcon(icon); }
    };
    using OwnedIcon = std::unique_ptr<std::remove_pointer_t<HICON>, IconDeleter>;

    std::string label_;
    HWND hwnd_ = nullptr;
    bool focusable_ = true;
    OwnedIcon big_icon_;
    OwnedIcon small_icon_;
    std::function<void(const std::string&)> on_destroyed_;
    std::function<bool()> close_hook_;
    std::function<void(const std::string&)> page_load_hook_;
    std::function<void(const std::string&)> web_process_hook_;
};

// A monitor as the seam describes it: its full rectangle in physical pixels and its scale.
Monitor describe_monitor(HMONITOR monitor);

}  // namespace halvoran::platform::win32
