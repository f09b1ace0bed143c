// The Linux hand-overs: web pages through the desktop's default handler (GIO), terminals through
// the Debian terminal alternative, else xterm.
#pragma once

#include "platform/handover.h"

namespace halvoran::platform::gtk {

HandoverBackend gtk_handover_backend();

}  // namespace halvoran::platform::gtk
