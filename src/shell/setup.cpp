#include "shell/setup.h"

#include <cstdio>
#include <cstdlib>

#include "desktop/main_window.h"
#include "platform/application.h"
#include "shell/process_entry.h"

namespace halvoran::shell {

std::expected<void, std::string> setup_shell() {
    if (has_maintenance_exit_flag()) {
        std::fflush(nullptr);
        std::_Exit(0);
    }
    if (!has_background_flag(own_command_line())) desktop::present_main_window("user");
    return {};
}

}  // namespace halvoran::shell
