/*
 * Opens one sign-in window for a captive portal, reusing it when it already exists. An address is
 * parsed and checked first; the window work then runs on the main thread, directly or posted there
 * with a limited wait. The hooks given to the window put later navigations and new-window requests
 * through the same parser and check, and take the title's host from the loaded page. The size
 * comes from the monitor when the window is built and is worked out again once its frame is known.
 */
#include "desktop/captive_window.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <future>
#include <memory>

#include <fmt/format.h>

#include "desktop/main_window.h"
#include "desktop/window_placement.h"
#include "platform/application.h"
#include "platform/event_loop.h"
#include "platform/sign_in_window.h"
#include "services/preferences.h"

namespace halvoran::desktop {
namespace {

// Window work waits on the event loop; a loop that does not answer must not hold the task.
constexpr auto EVENT_LOOP_WAIT = std::chrono::seconds(10);

// These helpers know ASCII only, so their answers do not change with the C locale, and bytes of
// multi-byte characters are neither letters nor digits.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

// Works from left to right: forbidden bytes, scheme, authority, user part, then host and port.
// Path, query and fragment are not examined beyond the forbidden bytes; they stay in `text` as
// given.
std::optional<SignInUrl> parse_url(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Compared as unsigned, so UTF-8 bytes from 0x80 up are not taken for control characters
        // where char is signed.
        if (byte <= 0x20 || byte == 0x7f || c == '\\') return std::nullopt;
    }
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
    for (size_t i = 1; i < colon; ++i) {
        const char c = text[i];
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    SignInUrl url;
    url.text = std::string(text);
    url.scheme = lower(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);
    const bool web = url.scheme == "http" || url.scheme == "https";
    if (!rest.starts_with("//")) {
        if (web) return std::nullopt;
        return url;  // "about:blank", "javascript:…", "data:…": no authority
    }
    rest.remove_prefix(2);
    // Without any of these delimiters the search gives npos and the authority is the whole rest.
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    std::string_view host_port = authority;
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        const size_t split = userinfo.find(':');
        // Both flags come from the first colon: ":x@host" has a password but no user, "user:@host"
        // counts as having both, and a bare "@host" has neither.
        url.has_user = !userinfo.substr(0, split).empty();
        url.has_password = split != std::string_view::npos;
        host_port = authority.substr(at + 1);
    }
    std::string_view host = host_port;
    std::string_view port;
    // An IPv6 host holds colons itself, so its port is looked for only behind the bracket:
    // "[::1]:8080" gives the host "[::1]", brackets kept, and the port "8080".
    if (host_port.starts_with('[')) {
        const size_t close = host_port.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = host_port.substr(0, close + 1);
        std::string_view after = host_port.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else if (const size_t p = host_port.find(':'); p != std::string_view::npos) {
        host = host_port.substr(0, p);
        port = host_port.substr(p + 1);
    }
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), is_digit)) return std::nullopt;
    if (!port.empty() && std::stoul(std::string(port)) > 65535) return std::nullopt;
    if (host.find_first_of("@[]") != std::string_view::npos && !host.starts_with('[')) return std::nullopt;
    if (web && host.empty()) return std::nullopt;
    url.host = lower(host);
    return url;
}

bool is_safe_sign_in_url(const SignInUrl& url) {
    return (url.scheme == "https" || url.scheme == "http") && !url.host.empty() && !url.has_user &&
           !url.has_password;
}

// Any key other than the three tested gives the navigation text. The views point to string
// literals, so they stay valid.
std::string_view sign_in_error_text(std::string_view which, bool zh) {
    if (which == "invalid") return zh ? "Wi-Fi 登录地址无效" : "the Wi-Fi sign-in address is invalid";
    if (which == "unsafe") return zh ? "无法安全地打开此 Wi-Fi 登录地址" : "the Wi-Fi sign-in address is not safe to open";
    if (which == "open") return zh ? "无法打开 Wi-Fi 登录窗口" : "the Wi-Fi sign-in window could not open";
    return zh ? "Wi-Fi 登录窗口无法打开该地址" : "the Wi-Fi sign-in window could not navigate";
}

std::expected<SignInUrl, std::string> parse_sign_in_url(std::string_view text, bool zh) {
    auto url = parse_url(text);
    if (!url) return std::unexpected(std::string(sign_in_error_text("invalid", zh)));
    if (!is_safe_sign_in_url(*url)) return std::unexpected(std::string(sign_in_error_text("unsafe", zh)));
    return *url;
}

bool allow_sign_in_navigation(std::string_view address) {
    // Needs its own test: it parses, but has neither a web scheme nor a host and would fail the
    // check below.
    if (address == "about:blank") return true;
    auto url = parse_url(address);
    return url && is_safe_sign_in_url(*url);
}

std::string sign_in_window_title(std::string_view host, bool zh) {
    const std::string_view shown = host.empty() ? std::string_view("unknown") : host;
    return zh ? fmt::format("登录 Wi-Fi — {} — Halvoran", shown) : fmt::format("Sign in to Wi-Fi — {} — Halvoran", shown);
}

// Takes 84 % of each logical extent, holds it in a fixed range, then caps it by the screen less a
// border, though that cap never falls below 360 x 480. For 1366 x 768 at scale 1.5 the logical
// screen is about 911 x 512: the width is about 765, while the height goes from 430 up to 560 and
// is then capped to 480.
std::pair<double, double> sign_in_window_size(uint32_t width, uint32_t height, double scale) {
    const double s = std::isfinite(scale) && scale > 0 ? scale : 1.0;
    const double w = width / s;
    const double h = height / s;
    auto clamp = [](double v, double lo, double hi) { return std::min(hi, std::max(lo, v)); };
    auto pick = [](double clamped, double cap) {
        const double v = std::min(clamped, cap);
        return std::isnan(v) ? clamped : v;
    };
    return {pick(clamp(0.84 * w, 720, 1100), std::max(w - 32, 360.0)),
            pick(clamp(0.84 * h, 560, 800), std::max(h - 48, 480.0))};
}

// The size above is never below 360 x 480 and shares its room limit with the minimum, so the
// minimum returned never exceeds the size.
SignInWindowFit fit_sign_in_window(const platform::Monitor& monitor, platform::PhysicalSize frame) {
    const double s = std::isfinite(monitor.scale_factor) && monitor.scale_factor > 0
                         ? monitor.scale_factor
                         : 1.0;
    const auto [width, height] = sign_in_window_size(monitor.size.width, monitor.size.height, s);
    // A monitor whose work area is unknown counts as all work area.
    const bool work_known = monitor.work_size.width > 0 && monitor.work_size.height > 0;
    const platform::PhysicalSize area = work_known ? monitor.work_size : monitor.size;
    const int64_t margin = truncate_to_i32(WINDOW_EDGE_MARGIN * s);
    // Subtracts both margins and the frame in physical pixels before dividing by the scale. Signed
    // 64-bit arithmetic lets the result go negative on a tiny screen, where it becomes 1 instead
    // of wrapping. Rounding down keeps the window inside: with a margin of 12 and a frame of 36,
    // an extent of 800 at scale 1.5 leaves 740 / 1.5, so 493.
    auto room = [&](uint32_t extent, uint32_t framed) {
        const int64_t left = static_cast<int64_t>(extent) - 2 * margin - framed;
        return static_cast<uint32_t>(
            std::clamp<int64_t>(static_cast<int64_t>(std::floor(left / s)), 1, UINT32_MAX));
    };
    const uint32_t room_width = room(area.width, frame.width);
    const uint32_t room_height = room(area.height, frame.height);
    return {std::min(static_cast<uint32_t>(std::lround(width)), room_width),
            std::min(static_cast<uint32_t>(std::lround(height)), room_height),
            std::min(static_cast<uint32_t>(SIGN_IN_WINDOW_MIN_WIDTH), room_width),
            std::min(static_cast<uint32_t>(SIGN_IN_WINDOW_MIN_HEIGHT), room_height)};
}

void refit_framed_sign_in_window(platform::Window& window) {
    auto monitor = window.current_monitor();
    if (!monitor) monitor = window.primary_monitor();
    if (!monitor) return;
    const auto frame = window.frame_size();
    const auto fit = fit_sign_in_window(*monitor, frame);
    // The new minimum goes first, so that the old one does not stand in the way of a smaller size.
    window.set_min_size(fit.min_width, fit.min_height);
    const double s = std::max(window.scale_factor(), 1.0);
    const auto outer = window.outer_size();
    // Turns the outer extent into a logical inner one: 1000 with a frame of 60 at scale 2 gives
    // 470. A frame at least as large as the outer extent gives 0, since the unsigned difference
    // would wrap.
    const auto inner = [s](uint32_t outer_extent, uint32_t framed) {
        return static_cast<uint32_t>(std::lround(
            static_cast<double>(outer_extent > framed ? outer_extent - framed : 0) / s));
    };
    const uint32_t width = inner(outer.width, frame.width);
    const uint32_t height = inner(outer.height, frame.height);
    // Only made smaller: a size the user chose that fits stays.
    if (width > fit.width || height > fit.height)
        window.set_size(std::min(width, fit.width), std::min(height, fit.height));
}

namespace {

// Null both before the application exists and while no sign-in window is open.
std::shared_ptr<platform::Window> find_sign_in_window() {
    auto* app = platform::app();
    return app ? app->windows().find(std::string(SIGN_IN_WINDOW_LABEL)) : nullptr;
}

// The hooks capture nothing: they look the window up or receive it on each call, so they cannot
// keep a closed window alive.
platform::SignInWindowHooks sign_in_hooks() {
    platform::SignInWindowHooks hooks;
    hooks.allow_navigation = [](const std::string& address) { return allow_sign_in_navigation(address); };
    // The address loads in the existing window instead of a second one; one that fails the check
    // is dropped without a message.
    hooks.on_new_window = [](const std::string& address) {
        auto url = parse_url(address);
        if (!url || !is_safe_sign_in_url(*url)) return;
        if (auto window = find_sign_in_window()) {
            window->navigate(url->text);
            window->focus();
        }
    };
    hooks.on_page_load = [](platform::Window& window, const std::string& address) {
        auto url = parse_url(address);
        // Pages without an accepted address, such as "about:blank", leave the title as it was. The
        // language is read at each load, so a later change of it takes effect here.
        if (url && is_safe_sign_in_url(*url))
            window.set_title(sign_in_window_title(url->host, core::ui_locale_zh.load()));
    };
    return hooks;
}

// Must run on the main thread. An existing window is retitled, navigated and brought back from
// being hidden or minimized, and keeps its size; otherwise one is built.
std::expected<void, std::string> open_on_main_thread(const SignInUrl& url, bool focus, bool zh) {
    const auto title = sign_in_window_title(url.host, zh);
    if (auto window = find_sign_in_window()) {
        window->set_title(title);
        window->navigate(url.text);
        window->show();
        window->unminimize();
        if (focus) window->focus();
        return {};
    }
    platform::WindowConfig config;
    config.label = std::string(SIGN_IN_WINDOW_LABEL);
    config.title = title;
    config.app_content = false;
    config.url = url.text;
    // These sizes hold only when no main window or no primary monitor is found. The monitor is
    // asked of the main window because the sign-in window does not exist yet, and the frame still
    // counts as zero.
    SignInWindowFit fit{static_cast<uint32_t>(SIGN_IN_WINDOW_FALLBACK_WIDTH),
                        static_cast<uint32_t>(SIGN_IN_WINDOW_FALLBACK_HEIGHT),
                        static_cast<uint32_t>(SIGN_IN_WINDOW_MIN_WIDTH),
                        static_cast<uint32_t>(SIGN_IN_WINDOW_MIN_HEIGHT)};
    if (auto main = find_main_window()) {
        if (auto monitor = main->primary_monitor()) fit = fit_sign_in_window(*monitor);
    }
    config.width = fit.width;
    config.height = fit.height;
    config.min_width = fit.min_width;
    config.min_height = fit.min_height;
    config.resizable = true;
    config.center = true;
    config.focus = focus;
    config.visible = true;
    auto built = platform::build_sign_in_window(config, sign_in_hooks());
    if (!built) return std::unexpected(std::string(sign_in_error_text("open", zh)));
    (*built)->set_frame_changed_hook([weak = std::weak_ptr<platform::Window>(*built)] {
        if (auto window = weak.lock()) refit_framed_sign_in_window(*window);
    });
    return {};
}

}  // namespace

std::expected<void, std::string> open_captive_portal_window(const std::string& text, bool focus) {
    const bool zh = core::ui_locale_zh.load();
    auto url = parse_sign_in_url(text, zh);
    if (!url) return std::unexpected(url.error());
    // Posting from the main thread and then waiting would block the very loop that has to run the
    // work, until the time limit.
    if (platform::on_main_thread()) return open_on_main_thread(*url, focus, zh);
    // Shared, because the posted work may run after the wait below has given up; it then still has
    // a promise to fulfil, and its own copies of the address and flags.
    auto promise = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto result = promise->get_future();
    platform::post_to_main([promise, url = *url, focus, zh] { promise->set_value(open_on_main_thread(url, focus, zh)); });
    if (result.wait_for(EVENT_LOOP_WAIT) != std::future_status::ready)
        return std::unexpected(std::string(sign_in_error_text("open", zh)));
    return result.get();
}

void close_captive_portal_window() {
    // Does nothing when no sign-in window is open.
    if (auto window = find_sign_in_window()) window->close();
}

}  // namespace halvoran::desktop
