// The running children of this process by the name the system gives them, read from /proc: for
// waiting on helper processes that a library starts and does not report (WebKit's web processes).
#pragma once

#include <string_view>
#include <vector>

#include "platform/process_info.h"

namespace halvoran::platform::posix {

// Children of this process whose name is `name` (compared as the system shortens it, to its
// first 15 bytes) and that have not ended; a zombie has ended. Empty when /proc cannot be read.
std::vector<ProcessIdentity> running_children_named(std::string_view name);

}  // namespace halvoran::platform::posix
