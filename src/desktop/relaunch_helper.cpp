#include "desktop/relaunch_helper.h"

namespace halvoran::desktop {

// The watchdog's shell restart is not wired yet; the helper reports failure.
int run_relaunch_helper() { return 1; }

}  // namespace halvoran::desktop
