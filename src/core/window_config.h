// What a window is built from: the configured entry `main`, or a window built by hand. The
// application's configuration describes its windows with it and the platform layer builds them
// from it, so it stands below both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace halvoran::core {

struct WindowConfig {
    std::string label;
    std::string title;
    // App content: the page is served from the embedded assets and the window gets the bridge.
    // Otherwise `url` is loaded in an ephemeral context without scheme or bridge.
    bool app_content = false;
    std::string page = "index.html";
    std::string url;
    uint32_t width = 800;   // logical pixels
    uint32_t height = 600;  // logical pixels
    std::optional<uint32_t> min_width;
    std::optional<uint32_t> min_height;
    bool resizable = true;
    bool visible = true;
    bool decorations = true;
    bool skip_taskbar = false;
    bool always_on_top = false;
    bool center = false;
    bool focus = true;
};

}  // namespace halvoran::core
