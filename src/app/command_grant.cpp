/*
 * Answers whether a window may call a framework command by looking the command up in a fixed
 * table. The first use copies the table into a sorted list and later lookups search that same
 * list, so the grant cannot change while the program runs. The window label and the kind of
 * content are checked before the command, and a command absent from the table is refused.
 */
#include "app/command_grant.h"

#include <algorithm>
#include <array>

namespace halvoran::app {
namespace {

// The size is fixed at 13: one more name without a new size fails to compile, while one fewer
// would leave an empty name at the end. A name here grants nothing by itself, since the check
// below reads the command table alone.
constexpr std::array<std::string_view, 13> MANIFESTS = {
    "autostart", "core",          "core:app",  "core:event", "core:image",
    "core:menu", "core:path",     "core:resources", "core:tray", "core:webview",
    "core:window", "process",     "updater",
};

// The default set of each core part, then the restart permission of "process".
constexpr std::string_view GRANTED[] = {
    // app
    "plugin:app|version", "plugin:app|name", "plugin:app|identifier", "plugin:app|bundle_type",
    "plugin:app|register_listener", "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows", "plugin:app|framework_version",
    // event
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    // image
    "plugin:image|new", "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|rgba",
    "plugin:image|size",
    // menu
    "plugin:menu|new", "plugin:menu|append", "plugin:menu|prepend", "plugin:menu|insert",
    "plugin:menu|remove", "plugin:menu|remove_at", "plugin:menu|items", "plugin:menu|get",
    "plugin:menu|popup", "plugin:menu|create_default", "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_window_menu", "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|text", "plugin:menu|set_text",
    "plugin:menu|is_enabled", "plugin:menu|set_enabled", "plugin:menu|set_accelerator",
    "plugin:menu|is_checked", "plugin:menu|set_checked", "plugin:menu|set_icon",
    // path
    "plugin:path|resolve_directory", "plugin:path|resolve", "plugin:path|normalize",
    "plugin:path|join", "plugin:path|dirname", "plugin:path|extname", "plugin:path|basename",
    "plugin:path|is_absolute",
    // resources
    "plugin:resources|close",
    // tray
    "plugin:tray|new", "plugin:tray|get_by_id", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_menu", "plugin:tray|set_tooltip", "plugin:tray|set_title",
    "plugin:tray|set_visible", "plugin:tray|set_temp_dir_path", "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template", "plugin:tray|set_show_menu_on_left_click",
    // webview
    "plugin:webview|get_all_webviews", "plugin:webview|webview_position",
    "plugin:webview|webview_size", "plugin:webview|internal_toggle_devtools",
    // window: queries and the two drag-region operations only
    "plugin:window|get_all_windows", "plugin:window|scale_factor", "plugin:window|inner_position",
    "plugin:window|outer_position", "plugin:window|inner_size", "plugin:window|outer_size",
    "plugin:window|is_fullscreen", "plugin:window|is_minimized", "plugin:window|is_maximized",
    "plugin:window|is_focused", "plugin:window|is_decorated", "plugin:window|is_resizable",
    "plugin:window|is_maximizable", "plugin:window|is_minimizable", "plugin:window|is_closable",
    "plugin:window|is_visible", "plugin:window|is_enabled", "plugin:window|title",
    "plugin:window|current_monitor", "plugin:window|primary_monitor",
    "plugin:window|monitor_from_point", "plugin:window|available_monitors",
    "plugin:window|cursor_position", "plugin:window|theme", "plugin:window|is_always_on_top",
    "plugin:window|activity_name", "plugin:window|scene_identifier",
    "plugin:window|internal_toggle_maximize", "plugin:window|start_dragging",
    // process
    "plugin:process|restart",
};

}  // namespace

// The view points at constants with static storage, so it stays valid for the whole run and the
// caller frees nothing.
std::span<const std::string_view> permission_manifests() { return MANIFESTS; }

const std::vector<std::string>& main_window_grant() {
    // Built on the first call, and only once even when several threads arrive together; the
    // returned reference stays valid until the program exits.
    static const std::vector<std::string> grant = [] {
        std::vector<std::string> list(std::begin(GRANTED), std::end(GRANTED));
        // The table is grouped by part, but the binary search needs ascending byte order. The
        // table opens with "plugin:app|version", for instance, while the sorted list opens with
        // "plugin:app|bundle_type"; unsorted, granted commands could be missed.
        std::sort(list.begin(), list.end());
        return list;
    }();
    return grant;
}

bool is_framework_command_granted(std::string_view label, bool local_content, std::string_view command) {
    // The window pattern is the literal `main`: no other label matches, and remote pages get none.
    if (label != "main" || !local_content) return false;
    const auto& grant = main_window_grant();
    // Whole strings are compared, case included, so a bare prefix such as "plugin:menu|" or an
    // unlisted command such as "plugin:window|close" gives false.
    return std::binary_search(grant.begin(), grant.end(), command);
}

}  // namespace halvoran::app
