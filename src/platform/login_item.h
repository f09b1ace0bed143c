// The login item: starts the shell when the user signs in to the desktop, with the launch
// argument that keeps a login start in the tray. The backend installs the service; the shell's
// commands drive it through these three operations and the normalising step.
#pragma once

#include <expected>
#include <string>

namespace halvoran::platform {

class LoginItemService {
public:
    virtual ~LoginItemService() = default;
    // Afterwards the login item exists and is approved to run at sign-in.
    virtual std::expected<void, std::string> enable() = 0;
    // Afterwards it is gone or not approved.
    virtual std::expected<void, std::string> disable() = 0;
    virtual std::expected<bool, std::string> is_enabled() = 0;
    // Rewrites the entry so that it starts the running executable, quoted, with the launch
    // argument (the service itself may have written it in another form).
    virtual std::expected<void, std::string> normalize() = 0;
};

// Null until the backend installs one.
LoginItemService* login_item_service();
void install_login_item_service(LoginItemService* service);

}  // namespace halvoran::platform
