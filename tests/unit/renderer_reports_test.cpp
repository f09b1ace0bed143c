// The web UI's reports to the shell log: which are kept, what their lines say, and that an
// accepted report, and only that, is a sign of life.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "desktop/renderer_reports.h"
#include "desktop/renderer_state.h"

using namespace halvoran;
using desktop::ReportLine;

namespace {

// The expected line for an accepted report. Errors use the default level; activity and milestones
// pass "info".
ReportLine kept(const std::string& event, const std::string& message,
                const std::string& level = "error") {
    return ReportLine{level, event, message, true};
}
// A refused report is still a line, at level "warn" and with its last field false. Its message is
// a fixed reason.
ReportLine refused(const std::string& event, const std::string& message) {
    return ReportLine{"warn", event, message, false};
}

const std::string REDACTED(desktop::RENDERER_ERROR_REDACTED);

// Pins HOME for each test, because the scrubbing replaces the home directory's path and the
// expected text would otherwise depend on who runs the tests.
class RendererReports : public ::testing::Test {
  protected:
    void SetUp() override {
        // Copied into a string before setenv, which may invalidate the pointer getenv returned.
        if (const char* home = ::getenv("HOME")) saved_home = home;
        ::setenv("HOME", "/home/ada", 1);
    }
    void TearDown() override {
        if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
    }
    std::optional<std::string> saved_home;
};

TEST_F(RendererReports, ErrorsAreScrubbedAndAnythingThatCouldHoldASecretIsReplaced) {
    struct Case {
        std::string kind, message;
        ReportLine line;
    };
    // 256 bytes is the longest message kept as it is. With one more byte the whole message is
    // replaced, not cut short.
    const std::string at_limit(256, 'x');
    // The kind must match exactly and is checked whatever the message says. A blank message is
    // accepted but logged as the placeholder. Secret names match in any case and only with "="
    // directly after them, so "token = abc" stays. In the URL row "token=" disappears with the
    // address during scrubbing, which is why the rest of that message survives.
    const std::vector<Case> cases = {
        {"error", "TypeError: x is undefined", kept("renderer.error", "TypeError: x is undefined")},
        {"unhandled_rejection", "Error: lost", kept("renderer.unhandled_rejection", "Error: lost")},
        {"Error", "TypeError: x",
         refused("renderer.error_rejected", "unknown renderer error kind")},
        {"warning", "", refused("renderer.error_rejected", "unknown renderer error kind")},
        {"", "x", refused("renderer.error_rejected", "unknown renderer error kind")},
        {"error", "", kept("renderer.error", REDACTED)},
        {"error", " \t\n\x01 ", kept("renderer.error", REDACTED)},
        {"error", at_limit, kept("renderer.error", at_limit)},
        {"error", at_limit + "y", kept("renderer.error", REDACTED)},
        {"error", "bad TOKEN=abc", kept("renderer.error", REDACTED)},
        {"error", "Password=", kept("renderer.error", REDACTED)},
        {"error", "call with api_key=1 failed", kept("renderer.error", REDACTED)},
        {"error", "x private_KEY=y", kept("renderer.error", REDACTED)},
        {"error", "passwd= secret=", kept("renderer.error", REDACTED)},
        {"error", "token expired", kept("renderer.error", "token expired")},
        {"error", "token = abc", kept("renderer.error", "token = abc")},
        // The scrubbing comes first: what it leaves is checked.
        {"error", "cannot read /home/ada/.config/x",
         kept("renderer.error", "cannot read <user-home>/.config/x")},
        {"error", "failed https://x.example/?token=abc",
         kept("renderer.error", "failed [redacted-url]")},
        {"error", "line one\nline two", kept("renderer.error", "line one line two")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(desktop::renderer_error_line(c.kind, c.message), c.line)
            << c.kind << " / " << c.message;
    }
}

TEST_F(RendererReports, ActivityEntriesOfOneToOneHundredSixtyPlainBytes) {
    struct Case {
        std::string entry;
        bool accepted;
    };
    // Length is counted in bytes, and non-ASCII text is allowed. The bytes c2 85 and c2 9f encode
    // U+0085 and U+009F, which are control characters and refused; c2 a0 is U+00A0, the first code
    // point after that range, and passes. An "@" anywhere refuses the entry, which keeps mail
    // addresses out.
    const std::vector<Case> cases = {
        {"#0001 Connect start", true},
        {std::string(160, 'a'), true},
        {std::string(161, 'a'), false},
        {"", false},
        {"tab\there", false},
        {"line\nfeed", false},
        {"del\x7f", false},
        {"c1 \xc2\x85 next line", false},
        {"c1 \xc2\x9f", false},
        {"latin \xc2\xa0 no-break space", true},
        {"mail ada@example.com", false},
        {"@", false},
        {"中文活动", true},
    };
    for (const auto& c : cases) {
        const auto line = desktop::client_activity_line(c.entry);
        if (c.accepted) {
            EXPECT_EQ(line, kept("renderer.activity", c.entry, "info")) << c.entry;
        } else {
            // The expected line holds only the fixed reason, so a refused entry's own text must
            // not reach the log.
            EXPECT_EQ(line, refused("renderer.activity_rejected", "invalid renderer event"))
                << c.entry;
        }
    }
}

TEST_F(RendererReports, MilestonesAreKnownByNameAndTheirTimeIsCapped) {
    EXPECT_EQ(desktop::renderer_milestone_line("bootstrap_painted", 1234),
              kept("renderer.bootstrap_painted", "elapsed_ms=1234", "info"));
    EXPECT_EQ(desktop::renderer_milestone_line("first_status_rendered", 0),
              kept("renderer.first_status_rendered", "elapsed_ms=0", "info"));
    // 60000 is the cap itself and passes unchanged; the larger times below are lowered to it and
    // still accepted, up to the largest 64-bit value.
    EXPECT_EQ(desktop::renderer_milestone_line("bootstrap_painted", 60000),
              kept("renderer.bootstrap_painted", "elapsed_ms=60000", "info"));
    EXPECT_EQ(desktop::renderer_milestone_line("bootstrap_painted", 90000),
              kept("renderer.bootstrap_painted", "elapsed_ms=60000", "info"));
    EXPECT_EQ(desktop::renderer_milestone_line("bootstrap_painted", UINT64_MAX),
              kept("renderer.bootstrap_painted", "elapsed_ms=60000", "info"));
    // Names match whole and in exact case, so a trailing space is enough to refuse one. The time
    // of 5 is well within the cap, which leaves the name as the only cause.
    for (const char* name : {"first_paint", "Bootstrap_painted", "", "bootstrap_painted "}) {
        EXPECT_EQ(desktop::renderer_milestone_line(name, 5),
                  refused("renderer.milestone_rejected", "unknown renderer milestone"))
            << name;
    }
}

TEST_F(RendererReports, OnlyAcceptedReportsAreSignsOfLife) {
    // 7 stands for a heartbeat far in the past: a value still at 7 shows that nothing was stored,
    // and any current time is greater.
    desktop::last_heartbeat_unix = 7;
    desktop::record_renderer_error("warning", "x");
    desktop::record_client_activity("");
    desktop::record_renderer_milestone("first_paint", 1);
    EXPECT_EQ(desktop::last_heartbeat_unix.load(), 7u);

    // This message is replaced by the placeholder in the log, yet the report is accepted and so
    // counts as a sign of life.
    desktop::record_renderer_error("error", "password=1");
    EXPECT_GT(desktop::last_heartbeat_unix.load(), 7u);
    // Set back before each accepted report; otherwise the previous one's time would satisfy the
    // next check.
    desktop::last_heartbeat_unix = 7;
    desktop::record_client_activity("#0002 Refresh done");
    EXPECT_GT(desktop::last_heartbeat_unix.load(), 7u);
    desktop::last_heartbeat_unix = 7;
    desktop::record_renderer_milestone("bootstrap_painted", 10);
    EXPECT_GT(desktop::last_heartbeat_unix.load(), 7u);
    // The heartbeat is a global that outlives this test, so it goes back to 0 for whatever runs
    // next in the same process.
    desktop::last_heartbeat_unix = 0;
}

}  // namespace
