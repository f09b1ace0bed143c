// What the set-up decides about the first presentation of the main window: where the start came
// from, what it asked for and what the shell does, given the window hand-off, the background
// flag and whether a tray icon exists. Decided once, logged once, never stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvoran::shell {

enum class StartupSource : uint8_t { post_update, recovery, post_update_rejected, user, login };
enum class WindowPresence : uint8_t { shown, hidden };

std::string_view to_text(StartupSource source);
std::string_view to_text(WindowPresence presence);

// The part of a valid window hand-off record that the decision looks at.
struct HandoffWindowFacts {
    bool visible = false;
    bool minimized = false;
    std::optional<std::string> origin;  // "recovery" after a watchdog restart
};

struct StartupFacts {
    std::optional<HandoffWindowFacts> handoff;  // a valid record was consumed
    bool handoff_rejected = false;              // a hand-off file existed but held no valid record
    bool background_flag = false;
    bool tray_built = false;
};

struct StartupIntent {
    StartupSource source = StartupSource::user;
    WindowPresence requested = WindowPresence::shown;
    WindowPresence effective = WindowPresence::shown;
    bool tray_built = false;
    bool tray_available = false;  // always the same as tray_built

    bool operator==(const StartupIntent&) const = default;
};

inline constexpr std::string_view STARTUP_INTENT_EVENT = "window.startup_intent_resolved";

// First match wins: a valid record, then a rejected hand-off (which outranks the background
// flag), then an ordinary or login start. Hidden is effective only when a tray exists.
StartupIntent decide_startup_intent(const StartupFacts& facts);

// "source=… requested=… effective=… tray_built=… tray_available=…"
std::string startup_intent_message(const StartupIntent& intent);

}  // namespace halvoran::shell
