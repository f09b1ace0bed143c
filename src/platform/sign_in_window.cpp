/*
 * Keeps one replaceable factory for sign-in windows and routes each build request through it,
 * failing with a text while none is installed.
 */
#include "platform/sign_in_window.h"

namespace halvoran::platform {
namespace {
// Allocated once and never freed, so it stays usable during static destruction.
SignInWindowFactory& factory() {
    static auto* installed = new SignInWindowFactory();
    return *installed;
}
}  // namespace

void install_sign_in_window_factory(SignInWindowFactory next) { factory() = std::move(next); }

std::expected<std::shared_ptr<Window>, std::string> build_sign_in_window(const WindowConfig& config,
                                                                         SignInWindowHooks hooks) {
    if (!factory()) return std::unexpected(std::string("no sign-in window backend"));
    return factory()(config, std::move(hooks));
}

}  // namespace halvoran::platform
