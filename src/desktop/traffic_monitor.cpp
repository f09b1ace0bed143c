#include "desktop/traffic_monitor.h"

namespace halvoran::desktop {

// The monitor's loop is not wired yet.
void start_traffic_monitor(const std::string&) {}

}  // namespace halvoran::desktop
