/*
 * Checks how the facts known at launch settle where a start came from, and whether the window is
 * asked for, and then really opened, shown or hidden. A table feeds one set of facts per row
 * through decide_startup_intent and compares the result field by field. A hand-off record and a
 * rejected hand-off both outrank the login flag, and a hidden request turns into a shown window
 * when no tray was built. The last test turns such results into their log text.
 */
#include "shell/startup_intent.h"

#include <gtest/gtest.h>

using namespace halvoran::shell;

namespace {

constexpr auto SHOWN = WindowPresence::shown;
constexpr auto HIDDEN = WindowPresence::hidden;

// The two bools are positional, visible before minimized, and the compiler does not notice a swap.
// The origin is taken by value so a row can pass a literal or nullopt, then moved into the result.
HandoffWindowFacts record(bool visible, bool minimized, std::optional<std::string> origin) {
    return {visible, minimized, std::move(origin)};
}

}  // namespace

TEST(StartupIntent, DecidedBySourceAndTray) {
    // The facts in a row stand in a fixed order: record, rejected hand-off, background start, tray
    // built. Requested and effective differ just in the rows that ask for hidden while the last
    // flag is false.
    struct Case {
        const char* what;
        StartupFacts facts;
        StartupSource source;
        WindowPresence requested;
        WindowPresence effective;
    };
    // Neither visible nor minimised, which makes the request hidden. With minimized true the
    // request is shown, although visible is still false.
    const auto hidden_record = record(false, false, "update");
    const Case cases[] = {
        {"ordinary start, tray",
         {std::nullopt, false, false, true},
         StartupSource::user,
         SHOWN,
         SHOWN},
        {"ordinary start, no tray",
         {std::nullopt, false, false, false},
         StartupSource::user,
         SHOWN,
         SHOWN},
        {"login start, tray",
         {std::nullopt, false, true, true},
         StartupSource::login,
         HIDDEN,
         HIDDEN},
        {"login start, no tray",
         {std::nullopt, false, true, false},
         StartupSource::login,
         HIDDEN,
         SHOWN},
        {"rejected hand-off",
         {std::nullopt, true, false, true},
         StartupSource::post_update_rejected,
         SHOWN,
         SHOWN},
        // An invalid hand-off file outranks the background flag, tray or not.
        {"rejected hand-off at login, tray",
         {std::nullopt, true, true, true},
         StartupSource::post_update_rejected,
         SHOWN,
         SHOWN},
        {"rejected hand-off at login, no tray",
         {std::nullopt, true, true, false},
         StartupSource::post_update_rejected,
         SHOWN,
         SHOWN},
        {"hidden update record, tray",
         {hidden_record, false, false, true},
         StartupSource::post_update,
         HIDDEN,
         HIDDEN},
        {"hidden update record, no tray",
         {hidden_record, false, false, false},
         StartupSource::post_update,
         HIDDEN,
         SHOWN},
        {"visible record without origin",
         {record(true, false, std::nullopt), false, false, true},
         StartupSource::post_update,
         SHOWN,
         SHOWN},
        {"minimised record asks to be shown",
         {record(false, true, "update"), false, false, true},
         StartupSource::post_update,
         SHOWN,
         SHOWN},
        {"recovery record, hidden, tray",
         {record(false, false, "recovery"), false, false, true},
         StartupSource::recovery,
         HIDDEN,
         HIDDEN},
        {"recovery record, hidden, no tray",
         {record(false, false, "recovery"), false, false, false},
         StartupSource::recovery,
         HIDDEN,
         SHOWN},
        {"recovery record, visible",
         {record(true, false, "recovery"), false, false, false},
         StartupSource::recovery,
         SHOWN,
         SHOWN},
        // A valid record wins over the background flag; origins are compared exactly.
        {"record at login",
         {hidden_record, false, true, true},
         StartupSource::post_update,
         HIDDEN,
         HIDDEN},
        {"origin in capitals",
         {record(true, false, "Recovery"), false, false, true},
         StartupSource::post_update,
         SHOWN,
         SHOWN},
    };
    for (const auto& c : cases) {
        const auto intent = decide_startup_intent(c.facts);
        // The row's text goes into the message because a failure reports the same source line for
        // the whole table.
        EXPECT_EQ(intent.source, c.source) << c.what;
        EXPECT_EQ(intent.requested, c.requested) << c.what;
        EXPECT_EQ(intent.effective, c.effective) << c.what;
        // Both tray fields must follow the one input flag, so a row needs no expected values of
        // its own for them.
        EXPECT_EQ(intent.tray_built, c.facts.tray_built) << c.what;
        EXPECT_EQ(intent.tray_available, c.facts.tray_built) << c.what;
    }
}

TEST(StartupIntent, LogMessage) {
    // The text is compared whole, so key order, spacing and the spelling of the values are all
    // fixed here.
    EXPECT_EQ(startup_intent_message(decide_startup_intent({std::nullopt, false, true, true})),
              "source=login requested=hidden effective=hidden tray_built=true tray_available=true");
    EXPECT_EQ(startup_intent_message(decide_startup_intent({std::nullopt, true, true, false})),
              "source=post_update_rejected requested=shown effective=shown tray_built=false "
              "tray_available=false");
    // Requested and effective part ways here: hidden was asked for, no tray exists, and the
    // message must keep both values.
    EXPECT_EQ(startup_intent_message(
                  decide_startup_intent({record(false, false, "recovery"), false, false, false})),
              "source=recovery requested=hidden effective=shown tray_built=false "
              "tray_available=false");
    EXPECT_EQ(STARTUP_INTENT_EVENT, "window.startup_intent_resolved");
}
