// The hand-off commands on real files and the post-update window restore over the in-memory
// platform.
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/main_window.h"
#include "services/handoff_files.h"
#include "unit/fake_platform.h"
#include "unit/test_support.h"
#include "updater/handoff_commands.h"

namespace halvoran::updater {
namespace {

namespace fs = std::filesystem;
using halvoran::testing::FakeApplication;
using halvoran::testing::TempDir;
using halvoran::testing::write_text;

// A fixed clock that the tests hand to the reader, so ages are exact. The literal times below are
// counted from it: 1749998199 is 1,801 seconds earlier.
constexpr uint64_t NOW = 1'750'000'000;

// gtest builds a new fixture for each test, so each starts with an empty folder, and the path
// names a file that does not exist until the test writes it.
class UpdateHandoffCommand : public ::testing::Test {
  protected:
    fs::path path() const { return tmp.path() / "desktop-update-handoff.json"; }
    TempDir tmp;
};

TEST_F(UpdateHandoffCommand, AValidHandoffStaysAndIsReportedEachTime) {
    ASSERT_TRUE(core::write_update_handoff(path(), "0.2.193", NOW - 10));
    // The second round would fail if reading consumed the record: a status query may be repeated
    // until the hand-off is completed.
    for (int i = 0; i < 2; ++i) {
        auto status = read_update_handoff_status(path(), "0.2.193", NOW);
        EXPECT_TRUE(status.recovering);
        EXPECT_EQ(status.target_version, "0.2.193");
    }
    EXPECT_TRUE(fs::exists(path()));
}

TEST_F(UpdateHandoffCommand, AnythingElseIsDeletedAndNotRecovering) {
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"too old",
         R"({"schema":"halvoran.desktop-update-handoff/v1","target_version":"0.2.193","created_unix":1749998199})"},
        {"another version",
         R"({"schema":"halvoran.desktop-update-handoff/v1","target_version":"0.2.192","created_unix":1750000000})"},
        {"malformed", "{"},
        {"repeated key",
         R"({"schema":"halvoran.desktop-update-handoff/v1","target_version":"0.2.193","target_version":"0.2.193","created_unix":1750000000})"},
    };
    // Every round has to write the file again, because the read before it deleted it. The last
    // round leaves the path empty for the check after the loop.
    for (const auto& c : cases) {
        write_text(path(), c.text);
        auto status = read_update_handoff_status(path(), "0.2.193", NOW);
        EXPECT_FALSE(status.recovering) << c.what;
        EXPECT_EQ(status.target_version, "") << c.what;
        EXPECT_FALSE(fs::exists(path())) << c.what;
    }
    // No file, and no place for one.
    EXPECT_FALSE(read_update_handoff_status(path(), "0.2.193", NOW).recovering);
    // The path is itself an expected value. An error in its place gives the plain "not recovering"
    // status instead of a failure.
    EXPECT_FALSE(read_update_handoff_status(std::unexpected("nowhere"), "0.2.193", NOW).recovering);
}

// The word is matched exactly: a capital, a trailing space, an empty text or another word is
// refused before anything is deleted.
TEST_F(UpdateHandoffCommand, CompletionTakesOnlyTheThreeOutcomeWords) {
    ASSERT_TRUE(core::write_update_handoff(path(), "0.2.193", NOW));
    for (const char* word : {"Restored", "restored ", "", "unknown"}) {
        EXPECT_EQ(complete_update_handoff(word, path()).error(), INVALID_HANDOFF_OUTCOME) << word;
    }
    EXPECT_TRUE(fs::exists(path()));
    // The record was written at NOW, yet "expired" is accepted. Completion receives no clock, so
    // the word is not compared with the record's age.
    EXPECT_TRUE(complete_update_handoff("expired", path()));
    EXPECT_FALSE(fs::exists(path()));
    // Completing again, with nothing left, succeeds all the same.
    EXPECT_TRUE(complete_update_handoff("restored", path()));
    EXPECT_TRUE(complete_update_handoff("signed-out", path()));
    // With an accepted word, the error carried in place of the path comes back unchanged.
    EXPECT_EQ(complete_update_handoff(
                  "restored", std::unexpected("Halvoran could not locate its update handoff"))
                  .error(),
              "Halvoran could not locate its update handoff");
}

TEST_F(UpdateHandoffCommand, ADeletionThatFailsIsReported) {
    // A directory with an entry in it stands at the path, so removing it as a single file fails. A
    // missing file counts as success, a failed removal does not.
    fs::create_directory(path());
    write_text(path() / "inside", "x");
    EXPECT_FALSE(complete_update_handoff("restored", path()));
}

// The installed application, the registered configuration and the centring flag are process-wide,
// so SetUp sets all three before each test.
class WindowRestore : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::install_application(&app);
        platform::WindowConfig main;
        main.label = "main";
        main.width = 362;
        main.height = 620;
        // Registered as hidden, so a visible window in a test is the work of the restore and not
        // of the configuration.
        main.visible = false;
        desktop::register_main_window_config(main);
        // A value left over from an earlier test would otherwise decide whether a later
        // presentation centres.
        desktop::main_window_centered = false;
    }
    // The platform holds a pointer to the app member, which is destroyed right after this, so the
    // pointer has to be cleared first.
    void TearDown() override { platform::install_application(nullptr); }

    // Leaves created_unix unset, since the record goes straight to the restore without the age
    // check. Without a position both x and y stay empty.
    static core::DesktopUpdateWindowHandoff record(
        bool visible, bool minimized, bool focused,
        std::optional<core::HandoffWindowPosition> at = std::nullopt) {
        core::DesktopUpdateWindowHandoff r;
        r.schema = std::string(core::WINDOW_HANDOFF_SCHEMA);
        r.target_version = "0.2.193";
        r.visible = visible;
        r.minimized = minimized;
        r.focused = focused;
        // The comma operator puts both assignments under the one condition, so x and y are set
        // together or not at all.
        if (at) r.x = at->x, r.y = at->y;
        return r;
    }

    bool presented() const {
        for (const auto& [name, payload] : app.events) {
            if (name == "shell-presented") return true;
        }
        return false;
    }

    FakeApplication app;
};

bool has(const std::vector<std::string>& requests, std::string_view request) {
    return std::find(requests.begin(), requests.end(), request) != requests.end();
}

TEST_F(WindowRestore, AHiddenWindowStaysBehindTheTrayUncreated) {
    // The last argument says whether there is a tray. The same record with false is shown in the
    // next test.
    desktop::restore_window_after_update(record(false, false, false), true);
    EXPECT_EQ(app.builds, 0);
    EXPECT_FALSE(presented());
}

TEST_F(WindowRestore, WithoutATrayAHiddenWindowIsShownUnfocused) {
    desktop::restore_window_after_update(record(false, false, false), false);
    auto window = app.window();
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->visible);
    EXPECT_TRUE(has(window->requests, "unminimize"));
    EXPECT_FALSE(has(window->requests, "focus"));
    EXPECT_FALSE(has(window->requests, "center"));
    EXPECT_TRUE(presented());
}

// The record says focused as well as minimised. Minimised wins: no focus is requested and no
// shell-presented event is sent.
TEST_F(WindowRestore, AMinimisedWindowIsShownThenMinimisedWithoutFocusOrEvent) {
    desktop::restore_window_after_update(record(true, true, true), true);
    auto window = app.window();
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->visible);
    EXPECT_TRUE(window->minimized);
    EXPECT_FALSE(has(window->requests, "focus"));
    EXPECT_FALSE(presented());
}

TEST_F(WindowRestore, APositionIsRestoredAndLaterPresentationsDoNotCentre) {
    desktop::restore_window_after_update(
        record(true, false, true, core::HandoffWindowPosition{640, 200}), true);
    auto window = app.window();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->position, (platform::PhysicalPosition{640, 200}));
    EXPECT_TRUE(has(window->requests, "focus"));
    EXPECT_TRUE(presented());
    // Centring here would move the window away from the restored 640, 200.
    desktop::present_main_window();
    EXPECT_FALSE(has(window->requests, "center"));
}

TEST_F(WindowRestore, WithoutAPositionTheFirstLaterPresentationCentres) {
    desktop::restore_window_after_update(record(true, false, false), true);
    auto window = app.window();
    ASSERT_TRUE(window);
    // The restore itself does not centre. It leaves that to the next presentation, which does so
    // because no position was applied.
    EXPECT_FALSE(has(window->requests, "center"));
    desktop::present_main_window();
    EXPECT_TRUE(has(window->requests, "center"));
}

}  // namespace
}  // namespace halvoran::updater
