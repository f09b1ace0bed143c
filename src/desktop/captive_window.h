// The Wi-Fi sign-in window `wifi-sign-in`: opens a captive portal's page for a safe address
// only, keeps its navigation on such addresses, pulls pages that want a new window into itself
// and names the portal's host in its title. The web UI decides when it opens and closes.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/window.h"

namespace halvoran::desktop {

inline constexpr std::string_view SIGN_IN_WINDOW_LABEL = "wifi-sign-in";
inline constexpr double SIGN_IN_WINDOW_FALLBACK_WIDTH = 900;
inline constexpr double SIGN_IN_WINDOW_FALLBACK_HEIGHT = 700;
inline constexpr double SIGN_IN_WINDOW_MIN_WIDTH = 360;
inline constexpr double SIGN_IN_WINDOW_MIN_HEIGHT = 480;

// An address as the sign-in window's checks see it. The text is kept as given: it is what the
// window loads once it passed the checks.
struct SignInUrl {
    std::string text;
    std::string scheme;  // lower case
    std::string host;    // lower case; empty when the address has none
    bool has_user = false;
    bool has_password = false;
};

// A strict reading: a scheme, then for http and https "//", an authority with an optional
// user part and port, and a host. Texts with white space, control characters or backslashes
// are refused, so that no other reader of the text can find another host in it.
std::optional<SignInUrl> parse_url(std::string_view text);

bool is_safe_sign_in_url(const SignInUrl& url);

// The parsed address, or the "invalid" or "not safe" text in the language of `zh`.
std::expected<SignInUrl, std::string> parse_sign_in_url(std::string_view text, bool zh);

// Safe addresses and exactly "about:blank".
bool allow_sign_in_navigation(std::string_view address);

std::string sign_in_window_title(std::string_view host, bool zh);

// The window's logical size for a monitor of W x H physical pixels at scale s.
std::pair<double, double> sign_in_window_size(uint32_t width, uint32_t height, double scale);

// The window's inner size and its smallest inner size, logical pixels, on `monitor`: the size
// above and the minimum of 360 x 480, each no larger than the monitor's work area leaves inside
// the edge margin on every side and the window manager's `frame` (physical pixels, once known).
// So a small or scaled screen shows the whole window, which the user can still make smaller; its
// page scrolls. Where the usual size fits, it is unchanged.
struct SignInWindowFit {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t min_width = 0;
    uint32_t min_height = 0;
    bool operator==(const SignInWindowFit&) const = default;
};
SignInWindowFit fit_sign_in_window(const platform::Monitor& monitor,
                                   platform::PhysicalSize frame = {});

// Once the window manager has framed the window: the minimum follows the frame, and a window
// that no longer fits its monitor's work area is made smaller. Main thread.
void refit_framed_sign_in_window(platform::Window& window);

std::string_view sign_in_error_text(std::string_view which, bool zh);

// The commands. Open runs from a task and carries out the window work on the event loop.
std::expected<void, std::string> open_captive_portal_window(const std::string& url, bool focus);
void close_captive_portal_window();

}  // namespace halvoran::desktop
