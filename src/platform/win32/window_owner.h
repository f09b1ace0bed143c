// The object behind a window of the backend's own classes: handed over as the creation
// parameter of CreateWindowExW and kept in the window's user data from WM_NCCREATE on.
#pragma once

#include <windows.h>

namespace halvoran::platform::win32 {

// Call first in the window procedure; null before WM_NCCREATE and once the owner let go.
template <typename Owner>
Owner* window_owner(HWND window, UINT message, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    return reinterpret_cast<Owner*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

}  // namespace halvoran::platform::win32
