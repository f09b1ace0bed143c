// The traffic monitor: reads the background service's status file once a second for the tray's
// speed line and state.
#pragma once

#include <string>

namespace halvoran::desktop {

// Starts the monitor's thread for the command-line program's state directory.
void start_traffic_monitor(const std::string& state_dir);

}  // namespace halvoran::desktop
