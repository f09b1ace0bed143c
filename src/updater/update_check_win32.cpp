/*
 * Forwards the configured update check straight to check_configured_feeds and returns its outcome.
 */
#include "updater/update_check.h"

namespace halvoran::updater {

UpdateCheckOutcome run_configured_check() {
    return check_configured_feeds();
}

}  // namespace halvoran::updater
