// The installed WebView2 runtime's version, as its installer records it in the registry (the
// machine-wide and the per-user installation). This build hosts no web view itself.
#pragma once

#include <expected>
#include <string>

namespace halvoran::platform::win32 {

std::expected<std::string, std::string> installed_webview_runtime_version();

}  // namespace halvoran::platform::win32
