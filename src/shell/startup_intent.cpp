/*
 * Turns the facts gathered by the set-up into one decision and a log line for it, using nothing
 * but its arguments. The branch that names the source also fixes the requested presence; the tray
 * is weighed only afterwards, so the log can show both what was asked and what is done.
 */
#include "shell/startup_intent.h"

#include <fmt/format.h>

namespace halvoran::shell {
namespace {

constexpr std::string_view RECOVERY_ORIGIN = "recovery";

WindowPresence effective_for(WindowPresence requested, bool tray_built) {
    // Hiding without a tray would leave the user no way to reach the shell.
    return requested == WindowPresence::hidden && tray_built ? WindowPresence::hidden
                                                             : WindowPresence::shown;
}

}  // namespace

std::string_view to_text(StartupSource source) {
    switch (source) {
        case StartupSource::post_update:
            return "post_update";
        case StartupSource::recovery:
            return "recovery";
        case StartupSource::post_update_rejected:
            return "post_update_rejected";
        case StartupSource::user:
            return "user";
        // Leaves the switch for the shared return below, so a value outside the enumerators also
        // yields a text.
        case StartupSource::login:
            break;
    }
    return "login";
}

std::string_view to_text(WindowPresence presence) {
    return presence == WindowPresence::hidden ? "hidden" : "shown";
}

StartupIntent decide_startup_intent(const StartupFacts& facts) {
    StartupIntent intent;
    intent.tray_built = facts.tray_built;
    intent.tray_available = facts.tray_built;
    if (facts.handoff) {
        const auto& record = *facts.handoff;
        // A record without an origin compares unequal and counts as post_update, as does any text
        // but exactly "recovery".
        intent.source =
            record.origin == RECOVERY_ORIGIN ? StartupSource::recovery : StartupSource::post_update;
        // A minimized window counts as shown: visible=false with minimized=true requests shown,
        // and only both false request hidden.
        intent.requested =
            record.visible || record.minimized ? WindowPresence::shown : WindowPresence::hidden;
    } else if (facts.handoff_rejected) {
        intent.source = StartupSource::post_update_rejected;
        intent.requested = WindowPresence::shown;
    } else if (facts.background_flag) {
        intent.source = StartupSource::login;
        intent.requested = WindowPresence::hidden;
    } else {
        intent.source = StartupSource::user;
        intent.requested = WindowPresence::shown;
    }
    // A login start without a tray gives requested=hidden but effective=shown.
    intent.effective = effective_for(intent.requested, facts.tray_built);
    return intent;
}

std::string startup_intent_message(const StartupIntent& intent) {
    return fmt::format("source={} requested={} effective={} tray_built={} tray_available={}",
                       to_text(intent.source), to_text(intent.requested), to_text(intent.effective),
                       intent.tray_built, intent.tray_available);
}

}  // namespace halvoran::shell
