#include "desktop/renderer_state.h"

namespace halvoran::desktop {

std::atomic<int64_t> last_heartbeat_unix{0};
std::atomic<uint8_t> recovery_stage{0};
std::atomic<uint32_t> watchdog_reload_count{0};
std::atomic<uint32_t> watchdog_restart_count{0};

}  // namespace halvoran::desktop
