// The Wi-Fi sign-in window on GTK: an outside window of the backend with the sign-in checks
// wired to its web view, downloads cancelled and permission requests denied.
#pragma once

#include "platform/sign_in_window.h"

namespace halvoran::platform::gtk {

std::expected<std::shared_ptr<Window>, std::string> build_gtk_sign_in_window(const WindowConfig& config,
                                                                             SignInWindowHooks hooks);

}  // namespace halvoran::platform::gtk
