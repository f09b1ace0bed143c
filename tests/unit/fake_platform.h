// An in-memory stand-in for the platform layer, so that window and tray decisions are tested
// without a display: windows remember what they were asked, the application what it emitted.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/application.h"
#include "platform/window.h"

namespace halvoran::testing {

// Calls set plain public fields that the getters read back, and most also append a text to
// `requests`, so a test can check both the final state and the order of calls. The hooks are only
// stored: nothing here calls them, so a test has to invoke them itself to play a close request, a
// moved frame or an ended page.
class FakeWindow final : public platform::Window {
public:
    explicit FakeWindow(platform::WindowConfig config) : config(std::move(config)) {}

    const std::string& label() const override { return config.label; }
    void show() override { visible = true, requests.push_back("show"); }
    void hide() override {
        // With refuse_hide set, the request is still recorded but the window goes on reporting
        // itself visible.
        if (!refuse_hide) visible = false;
        requests.push_back("hide");
    }
    // Neither close() nor destroy() changes any state: the close hook is not asked, and the window
    // stays visible and findable in the application.
    void close() override { requests.push_back("close"); }
    void destroy() override { requests.push_back("destroy"); }
    void center() override { requests.push_back("center"); }
    void set_title(const std::string&) override {}
    // The size is stored as given, without being held to min_size. The recorded text has the form
    // "size 362x620", which tests match literally.
    void set_size(uint32_t w, uint32_t h) override {
        size = {w, h};
        requests.push_back("size " + std::to_string(w) + "x" + std::to_string(h));
    }
    void set_position(platform::PhysicalPosition p) override {
        position = p;
        requests.push_back("position " + std::to_string(p.x) + "," + std::to_string(p.y));
    }
    void set_resizable(bool r) override { requests.push_back(r ? "resizable" : "fixed"); }
    void set_min_size(uint32_t w, uint32_t h) override {
        min_size = {w, h};
        requests.push_back("min " + std::to_string(w) + "x" + std::to_string(h));
    }
    void set_focusable(bool f) override { requests.push_back(f ? "focusable" : "unfocusable"); }
    void focus() override { requests.push_back("focus"); }
    // Leaves no entry in `requests`, unlike unminimize(), so it can only be seen through the flag.
    void minimize() override { minimized = true; }
    void unminimize() override { minimized = false, requests.push_back("unminimize"); }

    bool is_visible() const override { return visible; }
    bool is_minimized() const override { return minimized; }
    // Stays false even after focus(); a test has to look for "focus" in `requests` instead.
    bool is_focused() const override { return false; }
    std::optional<platform::PhysicalPosition> outer_position() const override { return position; }
    // The frame adds to the height only: with a frame_height of 30, the default 362x620 window
    // measures 362x650 outside.
    platform::PhysicalSize outer_size() const override {
        return {size.width, size.height + frame_height};
    }
    platform::PhysicalSize frame_size() const override { return {0, frame_height}; }
    double scale_factor() const override { return 1.0; }
    std::optional<platform::Monitor> current_monitor() const override { return monitor; }
    std::optional<platform::Monitor> primary_monitor() const override { return monitor; }
    // One monitor serves as current, primary and entire list; clearing it makes the first two
    // empty and the list empty too.
    std::vector<platform::Monitor> monitors() const override {
        return monitor ? std::vector<platform::Monitor>{*monitor} : std::vector<platform::Monitor>{};
    }
    void evaluate_script(const std::string& script) override { scripts.push_back(script); }
    // Brings an ended page back, so web_process_ended() turns false again after a terminate and a
    // reload.
    void reload() override {
        process_ended = false;
        requests.push_back("reload");
    }
    void navigate(const std::string&) override {}
    std::string current_url() const override { return "halvoran://localhost/index.html"; }
    // Sets the flag without calling terminated_hook, so code that waits for the hook sees nothing
    // until a test calls it.
    void terminate_web_process() override {
        process_ended = true;
        requests.push_back("terminate");
    }
    bool web_process_ended() const override { return process_ended; }
    bool has_web_view() const override { return web_view; }
    void set_web_process_terminated_hook(std::function<void(const std::string&)> hook) override {
        terminated_hook = std::move(hook);
    }
    void set_close_request_hook(std::function<bool()> hook) override { close_hook = std::move(hook); }
    void set_page_load_hook(std::function<void(const std::string&)>) override {}
    void set_frame_changed_hook(std::function<void()> hook) override {
        frame_hook = std::move(hook);
    }

    platform::WindowConfig config;
    bool visible = false;
    bool minimized = false;
    bool refuse_hide = false;  // a window that still reports visible after hiding
    // Clearing this plays a window whose position cannot be told.
    std::optional<platform::PhysicalPosition> position = platform::PhysicalPosition{100, 100};
    platform::PhysicalSize size{362, 620};  // as set_size gave it
    uint32_t frame_height = 0;              // what a window manager's frame adds to it
    std::optional<platform::PhysicalSize> min_size;  // as set_min_size gave it
    std::function<void()> frame_hook;
    std::optional<platform::Monitor> monitor = platform::Monitor{{0, 0}, {1920, 1080}, 1.0};
    std::function<bool()> close_hook;
    std::function<void(const std::string&)> terminated_hook;
    bool process_ended = false;  // the page's content process has gone
    bool web_view = true;        // false: a window of a build without a web view
    std::vector<std::string> scripts;
    std::vector<std::string> requests;
};

// Application and window manager in one object, so windows() hands back the application itself.
// Exits and restarts are only recorded and the calls return, which means that code after them
// still runs in a test.
class FakeApplication final : public platform::Application, public platform::WindowManager {
public:
    void exit(int code) override {
        exit_codes.push_back(code);
        steps.push_back("exit " + std::to_string(code));
    }
    void restart() override { restarts += 1; }
    platform::WindowManager& windows() override { return *this; }
    void emit_event(const std::string& name, const nlohmann::ordered_json& payload) override {
        // Stored as compact JSON text; the ordered type keeps keys in insertion order, so tests
        // can compare whole strings.
        events.emplace_back(name, payload.dump());
    }
    std::shared_ptr<platform::Channel> open_channel(const nlohmann::json&) override { return nullptr; }
    std::expected<std::string, std::string> webview_runtime_version() const override { return "fake 1.0"; }
    bool hosts_web_views() const override { return web_views; }
    void end_web_processes(std::chrono::milliseconds bound) override {
        // Goes through the windows in label order. The step below is recorded once, however many
        // windows there are, even none.
        for (auto& [label, window] : built) window->terminate_web_process();
        web_process_end_bound = bound;
        steps.push_back("end web processes");
    }

    std::shared_ptr<platform::Window> find(const std::string& label) override {
        auto it = built.find(label);
        return it == built.end() ? nullptr : it->second;
    }
    std::expected<std::shared_ptr<platform::Window>, std::string> build(const platform::WindowConfig& config) override {
        // Counted before the failure check, so that failed attempts show up too.
        builds += 1;
        if (fail_builds) return std::unexpected("no display");
        auto window = std::make_shared<FakeWindow>(config);
        // A second build with the same label replaces the first window here; the old one lives on
        // only while someone else holds it.
        built[config.label] = window;
        return window;
    }
    // Like find(), but with the concrete type, so a test can read and set the fake's fields. Null
    // if no window with that label was built.
    std::shared_ptr<FakeWindow> window(const std::string& label = "main") {
        auto it = built.find(label);
        return it == built.end() ? nullptr : it->second;
    }

    std::map<std::string, std::shared_ptr<FakeWindow>> built;
    std::vector<int> exit_codes;
    std::vector<std::string> steps;  // the web processes' end and the exits, in order
    std::chrono::milliseconds web_process_end_bound{0};
    int restarts = 0;
    int builds = 0;
    bool fail_builds = false;
    // Independent of each window's own web_view flag; a test of a build without web views has to
    // set both.
    bool web_views = true;
    std::vector<std::pair<std::string, std::string>> events;
};

}  // namespace halvoran::testing
