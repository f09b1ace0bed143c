// The rules, devices, diagnostics, feedback, Worker and port publishing pages in the real shell,
// driven through WebDriver with the stand-in program beside the binary: each lists, adds,
// changes and removes what it manages, and the Worker hand-overs reach a recording terminal
// and a recording browser registered as the desktop's handler for web addresses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "integration/harness.h"
#include "integration/page_support.h"
#include "integration/ui_checks.h"
#include "integration/webdriver.h"

using namespace halvoran::testing;
namespace fs = std::filesystem;

namespace {

// The stand-in's one Worker.
constexpr const char* WORKER_ID = "wk-home";

// Clicks the first button or link under `scope` whose text is `text`.
bool click_text(WebDriver& driver, const std::string& text, const std::string& scope = "body") {
    // The answer is true only when click() was called: an unknown scope, no matching text and a
    // match that is disabled all answer false without touching the page. The text must match whole
    // after trimming, so "Connect" does not hit a button labelled "Connected", and a disabled
    // match is passed over in favour of a later enabled one.
    auto clicked = driver.execute(R"JS(
        const [scope, text] = arguments;
        const root = document.querySelector(scope);
        if (!root) return false;
        const target = [...root.querySelectorAll("button, a")].find((b) => b.textContent.trim() === text && !b.disabled);
        if (!target) return false;
        target.click();
        return true;
    )JS",
                                  nlohmann::json::array({scope, text}));
    // The reply is JSON. Comparing it with true turns anything else, such as null or an error
    // object, into a plain false instead of an exception.
    return clicked == true;
}

// Retries until the button is there and enabled. A try that answers false has clicked nothing, so
// the tries before the successful one leave no trace on the page.
bool click_text_eventually(WebDriver& driver, const std::string& text, const std::string& scope = "body") {
    return eventually([&] { return click_text(driver, text, scope); }, 20s);
}

// Types into the field that `css` finds, as the user would (the field hears an input event).
bool type_into(WebDriver& driver, const std::string& css, const std::string& value) {
    // Assigning the value replaces the whole content of the field and fires no event by itself, so
    // input and change are dispatched by hand. Both bubble, so a listener on an element around the
    // field hears them too.
    auto typed = driver.execute(R"JS(
        const [css, value] = arguments;
        const field = document.querySelector(css);
        if (!field) return false;
        field.focus();
        field.value = value;
        field.dispatchEvent(new Event("input", { bubbles: true }));
        field.dispatchEvent(new Event("change", { bubbles: true }));
        return true;
    )JS",
                                nlohmann::json::array({css, value}));
    return typed == true;
}

std::string value_of(WebDriver& driver, const std::string& css) {
    auto value = driver.execute("const f = document.querySelector(arguments[0]); return f ? f.value : null;",
                                nlohmann::json::array({css}));
    return value.is_string() ? value.get<std::string>() : "<none>";
}

// Calls the page's own hook and returns without waiting for the view to be drawn. Callers follow
// it with a wait for a text or an element of that view.
void open_view(WebDriver& driver, const std::string& view) {
    driver.execute("window.__halvoranOpenView(arguments[0]);", nlohmann::json::array({view}));
}

// Compares the whole argument list, in order: a run with one more or one fewer argument does not
// count. The search covers the session's journal from its start, so a run made earlier in the same
// test satisfies it as well.
bool ran(Session& session, const nlohmann::json& args) {
    for (const auto& run : journal(session))
        if (run["args"] == args) return true;
    return false;
}

// For actions whose effect on the page is not awaited first, above all key presses, where the
// program may run some time after the key was sent.
bool ran_eventually(Session& session, const nlohmann::json& args) {
    return eventually([&] { return ran(session, args); });
}

// The page lets two animation frames begin and then 300 ms pass before it calls back; the test
// sleeps 400 ms more on its own side. A slide or fade is thus given at least 700 ms before a
// measurement or a screenshot.
void wait_for_paint(WebDriver& driver) {
    driver.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 300)));
    )JS");
    std::this_thread::sleep_for(400ms);
}

// Creates the missing directories above the file first, because opening an output stream does not
// create them.
void write_executable(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    // That has to come before the script is run: Linux refuses to execute a file that is still
    // open for writing.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0755);
}

// A program that writes each of its arguments on a line of `record`.
void write_recorder(const fs::path& program, const fs::path& record) {
    // The redirection belongs to the whole loop, so the record exists as soon as the script runs,
    // even with no arguments, and a second run appends to it. The path stands between single
    // quotes in the script and must not contain one itself.
    write_executable(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                                  record.string() + "'\n");
}

// One entry per recorded argument. An empty record gives an empty vector, and a record read while
// it is being written gives fewer entries, which is why the terminal checks wait for a number of
// lines.
std::vector<std::string> lines_of(const fs::path& path) {
    std::vector<std::string> lines;
    std::istringstream in(read_text(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string focused_key(WebDriver& driver) {
    auto key = driver.execute("const a = document.activeElement; return a ? a.getAttribute('data-focus-key') : null;");
    return key.is_string() ? key.get<std::string>() : "<none>";
}

// Cuts the text into one-byte strings, one per key press. That fits ASCII only: a character of
// several bytes in UTF-8 would be split into pieces that are not characters.
std::vector<std::string> characters(const std::string& text) {
    std::vector<std::string> keys;
    for (char c : text) keys.emplace_back(1, c);
    return keys;
}

// WebDriver gives keys without a printable character a code point of the private use area: U+E007
// is Enter and U+E00C is Escape.
const std::string ENTER = "\uE007";
const std::string ESCAPE = "\uE00C";

}  // namespace

// Each step is checked from two sides: the page text for what the user sees and the journal for
// the exact arguments the program was run with. The steps build on each other, since the rule
// numbers expected later depend on the rules added before.
TEST(Views, RulesAddStopsAtTheFailingLineTestAndRemove) {
    Session session;
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(page_shows(driver, "Not connected")) << page_text(driver);
    ASSERT_TRUE(click_text_eventually(driver, "Rules", ".homefoot"));
    ASSERT_TRUE(page_shows(driver, "DOMAIN-SUFFIX,example.com")) << page_text(driver);

    // Three lines go in with one press. The first is accepted and the second refused, so the box
    // must keep the text from the refused line on: "not a rule" and the line after it, which was
    // not sent.
    ASSERT_TRUE(type_into(driver, ".addbox textarea", "github.com\nnot a rule\nx.org"));
    ASSERT_TRUE(click_text(driver, "Add", ".addbox"));
    ASSERT_TRUE(page_shows(driver, "cannot read the rule line: not a rule")) << page_text(driver);
    EXPECT_EQ(value_of(driver, ".addbox textarea"), "not a rule\nx.org");
    // The program gets the line as it was typed; the DOMAIN-SUFFIX form appears in the list
    // afterwards.
    EXPECT_TRUE(ran(session, {"routing", "rule", "add", "github.com", "--wait", "45s"}));
    // This absence is checked after the error has appeared on the page, so the failure has already
    // been handled by then.
    EXPECT_FALSE(ran(session, {"routing", "rule", "add", "x.org", "--wait", "45s"}));
    // The rule added before the failure is listed, so it is not added again; the unsent lines
    // and the error stay.
    EXPECT_TRUE(page_shows(driver, "DOMAIN-SUFFIX,github.com")) << page_text(driver);
    EXPECT_EQ(value_of(driver, ".addbox textarea"), "not a rule\nx.org");
    EXPECT_TRUE(page_shows(driver, "cannot read the rule line: not a rule"));

    // Replaces the whole box, which drops the refused line and leaves one good line to send.
    ASSERT_TRUE(type_into(driver, ".addbox textarea", "x.org"));
    ASSERT_TRUE(click_text(driver, "Add", ".addbox"));
    ASSERT_TRUE(page_shows(driver, "DOMAIN-SUFFIX,x.org")) << page_text(driver);
    EXPECT_TRUE(page_shows(driver, "DOMAIN-SUFFIX,github.com"));

    ASSERT_TRUE(type_into(driver, ".testbox input", "api.github.com"));
    ASSERT_TRUE(click_text(driver, "Test", ".testbox"));
    // The numbers follow the list: example.com is 1, the IP-CIDR rule 2, github.com 3 and x.org 4.
    // The name api.github.com ends in github.com, so the answer names rule 3. Adding the rules in
    // another order would change this text.
    ASSERT_TRUE(page_shows(driver, "→ rule 3 (DOMAIN-SUFFIX,github.com) → worker · applies after connect")) << page_text(driver);
    EXPECT_TRUE(page_shows(driver, "Reason: matched your custom rule · smart-standard-v1 r3"));

    // The label carries the rule's number, so it picks one row among equal buttons. The focus is
    // set by hand because click() from a script does not move it, and the check below is about
    // where the focus goes from this button.
    auto removed = driver.execute(R"JS(
        const b = document.querySelector('button.x[aria-label="Remove rule 1"]');
        if (!b) return false;
        b.focus();
        b.click();
        return true;
    )JS");
    ASSERT_EQ(removed, true);
    // Here the text has to disappear, so the page is read again and again until the rule is no
    // longer in it.
    ASSERT_TRUE(eventually([&] { return page_text(driver).find("DOMAIN-SUFFIX,example.com") == std::string::npos; }))
        << page_text(driver);
    // A rule is removed by its number in the list, not by its text.
    EXPECT_TRUE(ran(session, {"routing", "rule", "rm", "1", "--wait", "45s"}));
    // The focus went to the button of the rule that took the removed one's place (numbered 1 now).
    EXPECT_TRUE(eventually([&] {
        // When the focus has fallen back to the body, closest() finds no row. The !!row turns that
        // into false, so the wait goes on instead of the script failing.
        return driver.execute(
                   "const row = document.activeElement.closest('.listrow.rule'); "
                   "return !!row && row.textContent.includes('IP-CIDR,192.168.50.0/24');") == true;
    })) << focused_key(driver);

    // A rule added with the command-line program outside the shell shows up on the open page.
    const auto program = (fs::path(HALVORAN_SHELL_PATH).parent_path() / "halvoran").string();
    // The exit code is asserted first, so that a failed command is not mistaken for a page that
    // missed the change.
    ASSERT_EQ(session.run(program, {"routing", "rule", "add", "outside.example", "--wait", "45s"}).code, 0);
    EXPECT_TRUE(page_shows(driver, "DOMAIN-SUFFIX,outside.example")) << page_text(driver);
}

// Goes through the dialogs with clicks and picks the rows by position: index 1 is "Study desktop"
// and index 2 the device without a name. Changing the order or number of devices in the test data
// breaks these lookups.
TEST(Views, DevicesRenameAndRemoveAfterConfirmation) {
    Session session;
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(page_shows(driver, "Not connected")) << page_text(driver);
    ASSERT_TRUE(click_text_eventually(driver, "Devices", ".homefoot"));
    ASSERT_TRUE(page_shows(driver, "Study desktop")) << page_text(driver);
    EXPECT_TRUE(page_shows(driver, "this device"));
    EXPECT_TRUE(page_shows(driver, "dev-9e44aa"));
    EXPECT_TRUE(page_shows(driver, "never seen"));

    // The second row (Study desktop): rename it.
    ASSERT_TRUE(driver.execute("document.querySelectorAll('.listrow.device')[1].querySelector('button.secondary').click(); return true;") == true);
    // The title names the device, which proves that the row picked by position is the intended one
    // before anything is typed.
    ASSERT_TRUE(page_shows(driver, "Rename \"Study desktop\"?"));
    ASSERT_TRUE(type_into(driver, ".overlay input", "Lab box"));
    ASSERT_TRUE(click_text(driver, "Save name", ".overlay"));
    ASSERT_TRUE(page_shows(driver, "Lab box")) << page_text(driver);
    // The command takes the device's id, while the dialog and the list show its name.
    EXPECT_TRUE(ran(session, {"devices", "rename", "dev-2b81c0", "Lab box"}));

    // The unnamed one has no address: its caption is the last-seen text alone. A name the shell
    // would refuse is refused by the page, its text under the whole row, the buttons included.
    const std::string unnamed = "document.querySelectorAll('.listrow.device')[2]";
    // `unnamed` holds script text, not an element. Each script built from it looks the row up
    // afresh, so a list redrawn in between leaves no stale reference. The comparison is with the
    // whole caption, so a leftover separator beside the text would fail it.
    EXPECT_EQ(driver.execute("return " + unnamed + ".querySelector('.caption').textContent;"),
              "never seen");
    ASSERT_TRUE(driver.execute(unnamed +
                               ".querySelector('button.secondary').click(); return true;") == true);
    ASSERT_TRUE(page_shows(driver, "Rename \"dev-9e44aa\"?"));
    ASSERT_TRUE(type_into(driver, ".overlay input", "-phone"));
    ASSERT_TRUE(click_text(driver, "Save name", ".overlay"));
    ASSERT_TRUE(page_shows(driver, "cannot begin with \"-\"")) << page_text(driver);
    // The page has already shown its refusal at this point, and the rejected name must not have
    // reached the program.
    EXPECT_FALSE(ran(session, {"devices", "rename", "dev-9e44aa", "-phone"}));
    // Measures the error against its row: its left edge from the name's, its right edge from the
    // buttons', and its top from the buttons' bottom. `beside` asks of every row that the buttons
    // start above the lower end of the text block, which fails once they wrap underneath it.
    const auto extent = driver.execute(R"JS(
        const row = document.querySelectorAll('.listrow.device')[2];
        const box = row.querySelector('.device-error .error').getBoundingClientRect();
        const name = row.querySelector('.device-name').getBoundingClientRect();
        const buttons = row.querySelector('.controls').getBoundingClientRect();
        // Every row keeps its buttons beside its name and caption, not under them.
        const beside = [...document.querySelectorAll('.listrow.device')].every((r) =>
            r.querySelector('.controls').getBoundingClientRect().top < r.querySelector('.grow').getBoundingClientRect().bottom);
        return { left: box.left - name.left, right: box.right - buttons.right, below: box.top - buttons.bottom, beside };
    )JS");
    // One pixel either way allows for fractional positions: an error starting at 20.5 under a name
    // at 20 gives 0.5 and passes, one starting at 22 gives 2 and fails.
    EXPECT_NEAR(extent["left"].get<double>(), 0, 1) << extent.dump();
    EXPECT_NEAR(extent["right"].get<double>(), 0, 1) << extent.dump();
    // Zero means the error begins exactly where the buttons end; a negative value means that it
    // reaches up beside or over them.
    EXPECT_GE(extent["below"].get<double>(), 0) << extent.dump();
    EXPECT_EQ(extent["beside"], true) << extent.dump();

    // Remove the unnamed one: Cancel first sends nothing, then confirm.
    ASSERT_TRUE(driver.execute("document.querySelectorAll('.listrow.device')[2].querySelector('button.danger').click(); return true;") == true);
    ASSERT_TRUE(page_shows(driver, "Remove \"dev-9e44aa\"?"));
    ASSERT_TRUE(click_text(driver, "Cancel", ".overlay"));
    // Nothing announces that a run did not happen. The pause gives one started by mistake time to
    // reach the journal before the check.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(ran(session, {"devices", "revoke", "dev-9e44aa"}));
    // Cancel must have left the row in place: the same position is clicked again and opens a fresh
    // dialog.
    ASSERT_TRUE(driver.execute("document.querySelectorAll('.listrow.device')[2].querySelector('button.danger').click(); return true;") == true);
    ASSERT_TRUE(click_text_eventually(driver, "Remove device", ".overlay"));
    ASSERT_TRUE(eventually([&] { return page_text(driver).find("dev-9e44aa") == std::string::npos; })) << page_text(driver);
    EXPECT_TRUE(ran(session, {"devices", "revoke", "dev-9e44aa"}));
}

// Scripts only place the starting focus; everything after that is done with key presses, which go
// to whatever element holds the focus. Each focus is therefore confirmed or waited for before keys
// whose effect depends on it.
TEST(Views, DevicesWithTheKeyboardAlone) {
    Session session;
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(page_shows(driver, "Not connected")) << page_text(driver);
    open_view(driver, "devices");
    ASSERT_TRUE(page_shows(driver, "Study desktop")) << page_text(driver);

    // Enter on a focused Remove button opens the danger dialog; Enter there never confirms it,
    // Escape closes it and gives the focus back to the button.
    ASSERT_TRUE(driver.execute("const b = document.querySelector('[data-focus-key=\"devices:remove:dev-2b81c0\"]'); b.focus(); return document.activeElement === b;") == true);
    ASSERT_TRUE(press_keys(driver, {ENTER}));
    ASSERT_TRUE(page_shows(driver, "Remove \"Study desktop\"?")) << page_text(driver);
    // This second Enter goes to the dialog that the first one opened.
    ASSERT_TRUE(press_keys(driver, {ENTER}));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(ran(session, {"devices", "revoke", "dev-2b81c0"}));
    // The dialog must still be open: Enter has neither confirmed it nor closed it.
    EXPECT_EQ(driver.execute("return !!document.querySelector('.overlay');"), true);
    ASSERT_TRUE(press_keys(driver, {ESCAPE}));
    ASSERT_TRUE(eventually([&] { return driver.execute("return !document.querySelector('.overlay');") == true; }));
    // Read once, without a wait, so the focus has to be back on the button by the time the dialog
    // has left the page.
    EXPECT_EQ(focused_key(driver), "devices:remove:dev-2b81c0");
    // Escape went to the dialog, not to the page: the Devices page is still shown.
    EXPECT_TRUE(page_shows(driver, "Study desktop"));

    // Shift+Tab to Rename, Enter opens the dialog with the field focused, typing and Enter save;
    // the reloaded page gives the focus back to the same Rename button.
    ASSERT_TRUE(driver.execute("document.querySelector('[data-focus-key=\"devices:rename:dev-2b81c0\"]').focus(); return true;") == true);
    ASSERT_TRUE(press_keys(driver, {ENTER}));
    ASSERT_TRUE(page_shows(driver, "Rename \"Study desktop\"?")) << page_text(driver);
    // The dialog may be on the page before its field has the focus, and characters sent too early
    // would go elsewhere. Hence the wait for the focus and not just for the title.
    ASSERT_TRUE(eventually([&] { return driver.execute("return document.activeElement && document.activeElement.classList.contains('modal-confirm');") == true; }));
    // The field starts with the current name and the caret at its end: "Study desktop" and " two"
    // make the name expected below. Were the old name selected or the field empty, the typed text
    // would be all that is sent.
    auto keys = characters(" two");
    keys.push_back(ENTER);
    ASSERT_TRUE(press_keys(driver, keys));
    ASSERT_TRUE(ran_eventually(session, {"devices", "rename", "dev-2b81c0", "Study desktop two"})) << page_text(driver);
    ASSERT_TRUE(page_shows(driver, "Study desktop two")) << page_text(driver);
    // The list is redrawn with the new name, so the focus may come back a little after the text
    // does; it is polled for that reason.
    EXPECT_TRUE(eventually([&] { return focused_key(driver) == "devices:rename:dev-2b81c0"; })) << focused_key(driver);

    // Space presses the focused confirm button of the danger dialog.
    ASSERT_TRUE(driver.execute("const b = document.querySelector('[data-focus-key=\"devices:remove:dev-2b81c0\"]'); b.focus(); return document.activeElement === b;") == true);
    ASSERT_TRUE(press_keys(driver, {ENTER}));
    ASSERT_TRUE(page_shows(driver, "Remove \"Study desktop two\"?")) << page_text(driver);
    // No Tab comes first, so the dialog itself must have put the focus on its confirm button.
    // Space confirms there although Enter in the same kind of dialog did nothing above.
    ASSERT_TRUE(press_keys(driver, {" "}));
    EXPECT_TRUE(ran_eventually(session, {"devices", "revoke", "dev-2b81c0"})) << page_text(driver);
}

// One shell goes through the plain report, feedback tied to it and the enhanced test. The order
// matters for the first two: the feedback link is offered on the page that shows the sent report.
TEST(Views, DiagnosticsRunSendEnhancedAndLinkedFeedback) {
    Session session;
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(page_shows(driver, "Not connected")) << page_text(driver);
    ASSERT_TRUE(click_text_eventually(driver, "Diagnostics", ".homefoot"));
    ASSERT_TRUE(page_shows(driver, "Command-line program")) << page_text(driver);
    EXPECT_TRUE(page_shows(driver, "Desktop renderer"));
    // The text stops after "2." so that the check holds for whichever WebKitGTK 2 release is
    // installed.
    EXPECT_TRUE(page_shows(driver, "WebView runtime WebKitGTK 2.")) << page_text(driver);
    EXPECT_TRUE(page_shows(driver, "Still having network trouble?"));

    // The same label is on the foot bar and in the dialog. The scope tells them apart: this press
    // opens the confirmation, and the next one starts the run.
    ASSERT_TRUE(click_text_eventually(driver, "Send diagnostics", ".pagefoot"));
    ASSERT_TRUE(click_text_eventually(driver, "Send diagnostics", ".overlay"));
    // Only the prefix is compared, as the rest of the reference is not known to the test.
    ASSERT_TRUE(page_shows(driver, "Sent · reference dr-")) << page_text(driver);
    EXPECT_TRUE(ran(session, {"doctor", "--report", "--json"}));

    // Feedback linked to that report goes to the program on standard input.
    ASSERT_TRUE(click_text(driver, "Send feedback about this report"));
    ASSERT_TRUE(page_shows(driver, "It will be linked to diagnostic report dr-")) << page_text(driver);
    // Half of an emoji (a lone UTF-16 surrogate, which has no UTF-8 form) is sent as U+FFFD.
    ASSERT_TRUE(driver.execute(R"JS(
        const field = document.querySelector("textarea.feedback-input");
        field.focus();
        field.value = "  Reconnects slowly \uD83D after sleep  ";
        field.dispatchEvent(new Event("input", { bubbles: true }));
        return true;
    )JS") == true);
    // The text above was set by a script of its own and not by type_into, whose JSON argument has
    // to be valid UTF-8 and cannot carry half a surrogate pair. The raw literal hands the escape
    // on unread, so JavaScript makes the lone surrogate.
    ASSERT_TRUE(click_text(driver, "Send feedback", ".pagefoot"));
    ASSERT_TRUE(page_shows(driver, "Feedback sent")) << page_text(driver);
    bool feedback_seen = false;
    for (const auto& run : journal(session)) {
        if (!run["args"].empty() && run["args"][0] == "feedback") {
            feedback_seen = true;
            // The two spaces at each end are trimmed and the lone surrogate has become U+FFFD; the
            // single spaces around it stay.
            EXPECT_EQ(run["stdin"], "Reconnects slowly \uFFFD after sleep");
            // An assertion rather than an expectation, because the next lines read arguments 3 and
            // 4 and need them to exist.
            ASSERT_EQ(run["args"].size(), 5u) << run.dump();
            EXPECT_EQ(run["args"][3], "--diagnostic-report");
            EXPECT_TRUE(run["args"][4].get<std::string>().starts_with("dr-"));
        }
    }
    // Without this flag the loop would pass just as well when no feedback was sent at all.
    EXPECT_TRUE(feedback_seen);

    // The enhanced test, from a fresh page.
    open_view(driver, "diagnostics");
    ASSERT_TRUE(click_text_eventually(driver, "Enhanced diagnostics"));
    ASSERT_TRUE(click_text_eventually(driver, "Start enhanced test", ".pagefoot"));
    ASSERT_TRUE(click_text_eventually(driver, "Start enhanced test", ".overlay"));
    // Looked for straight after the start, since it shows while the test is running and gives way
    // to the result.
    ASSERT_TRUE(page_shows(driver, "Preparing the network check…")) << page_text(driver);
    ASSERT_TRUE(page_shows(driver, "Enhanced diagnostics complete")) << page_text(driver);
    EXPECT_TRUE(page_shows(driver, "Results were sent automatically · reference dr-"));
    // There is no "--report" among these arguments, yet the page shows a reference: sending the
    // results is part of the enhanced run.
    EXPECT_TRUE(ran(session, {"doctor", "--enhanced", "--json"}));
}

TEST(Views, DiagnosticsOffersToMoveTheTunnelHere) {
    Session session;
    // The state is written before the driver is created, so the page's first checks already find
    // the tunnel run by something else.
    fs::create_directories(session.standin_state());
    std::ofstream(session.standin_state() / "standin-state.json") << R"({"tunnel_owner": "the command-line client"})";
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(page_shows(driver, "Not connected")) << page_text(driver);
    open_view(driver, "diagnostics");
    ASSERT_TRUE(page_shows(driver, "Halvoran can move it here — your connection drops for a few seconds.")) << page_text(driver);
    ASSERT_TRUE(click_text_eventually(driver, "Run the tunnel from this app"));
    // The words after "run by" are the tunnel_owner text written above, so changing one means
    // changing the other.
    ASSERT_TRUE(page_shows(driver, "The tunnel on this machine is run by the command-line client.")) << page_text(driver);
    // Cancelling must leave the offer standing, which the second press of the same button then
    // relies on.
    ASSERT_TRUE(click_text(driver, "Cancel", ".overlay"));
    ASSERT_TRUE(click_text_eventually(driver, "Run the tunnel from this app"));
    ASSERT_TRUE(click_text_eventually(driver, "Move it here", ".overlay"));
    ASSERT_TRUE(page_shows(driver, "Moving the tunnel needs administrator access")) << page_text(driver);
    ASSERT_TRUE(click_text_eventually(driver, "Continue", ".overlay"));
    // The elevated copy answers whatever this machine allows: a refusal is shown in place, a
    // takeover runs the checks again without the remedy.
    EXPECT_TRUE(eventually([&] {
        // Three readings are told apart: an empty text or the waiting text means no answer yet,
        // any other text is the refusal, and "<gone>" stands for an outcome element that is no
        // longer there. The last two end the wait.
        auto text = driver.execute("const c = document.querySelector('.remedy-outcome'); return c ? c.textContent : '<gone>';");
        return text.is_string() && !text.get<std::string>().empty() && text != "Waiting for permission…";
    })) << page_text(driver);
}

TEST(Views, WorkerTerminalAndGuideReachTheDesktopsPrograms) {
    Session session;
    // A recording terminal in place of the system's (test builds only), and a recording browser
    // registered as the desktop's default handler for https addresses.
    const auto terminal_record = session.root() / "terminal-argv.txt";
    // Both recorders and the desktop's registration are put in place before the driver is created,
    // and each program writes to a record of its own.
    write_recorder(session.root() / "bin" / "record-terminal", terminal_record);
    session.set_env("HALVORAN_TEST_TERMINAL", (session.root() / "bin" / "record-terminal").string());
    const auto browser_record = session.root() / "browser-argv.txt";
    write_recorder(session.root() / "bin" / "record-browser", browser_record);
    fs::create_directories(session.root() / "data" / "applications");
    // The desktop entry declares which address schemes the program can open, and mimeapps.list
    // below makes it the default for https. The %u in Exec is replaced by the one address to open,
    // so one opened page gives one recorded line.
    std::ofstream(session.root() / "data" / "applications" / "record-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recording browser\nExec="
        << (session.root() / "bin" / "record-browser").string()
        << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n";
    fs::create_directories(session.root() / "config");
    std::ofstream(session.root() / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=record-browser.desktop\n";

    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(page_shows(driver, "Not connected")) << page_text(driver);

    // Disconnected: the terminal is explained and nothing runs.
    open_view(driver, "worker");
    ASSERT_TRUE(page_shows(driver, "managed for you")) << page_text(driver);
    ASSERT_TRUE(click_text_eventually(driver, "Open Terminal", ".pagebody .worker"));
    ASSERT_TRUE(page_shows(driver, "Connect first — your Worker is only reachable over the private network."));
    // The recorder creates its file as soon as it is run, so a missing file shows that no terminal
    // was started.
    EXPECT_FALSE(fs::exists(terminal_record));

    // The guide opens through the desktop's handler.
    ASSERT_TRUE(click_text(driver, "Explore Worker uses", ".ai-handoff"));
    ASSERT_TRUE(eventually([&] { return fs::exists(browser_record); })) << page_text(driver);
    // Comparing the whole list also proves that the handler got the address in one piece and was
    // run once.
    EXPECT_EQ(lines_of(browser_record), std::vector<std::string>{"https://halvoran.example/agents/"});

    // Connected, SSH set up: the terminal runs the program's SSH session.
    open_view(driver, "home");
    ASSERT_TRUE(click_text_eventually(driver, "Connect"));
    ASSERT_TRUE(page_shows(driver, "Connected")) << page_text(driver);
    open_view(driver, "worker");
    // Pressed with the keyboard: the button is busy while the action runs and has the focus again after.
    ASSERT_TRUE(eventually([&] {
        // Retried because the button may be absent or disabled at first, and a disabled button
        // cannot take the focus.
        return driver.execute("const b = document.querySelector('.pagebody [data-focus-key=\"worker:ssh\"]'); if (!b || b.disabled) return false; b.focus(); return document.activeElement === b;") == true;
    }));
    ASSERT_TRUE(press_keys(driver, {ENTER}));
    ASSERT_TRUE(page_shows(driver, "SSH is set up: connect with ssh halvoran")) << page_text(driver);
    EXPECT_TRUE(eventually([&] { return focused_key(driver) == "worker:ssh"; })) << focused_key(driver);
    ASSERT_TRUE(click_text_eventually(driver, "Open Terminal", ".pagebody .worker"));
    // The file exists before its lines do, so the wait is for the four arguments expected below.
    // The exact comparison afterwards catches a fifth.
    ASSERT_TRUE(eventually([&] { return lines_of(terminal_record).size() >= 4; })) << page_text(driver);
    const auto sidecar = (fs::path(HALVORAN_SHELL_PATH).parent_path() / "halvoran").string();
    EXPECT_EQ(lines_of(terminal_record), (std::vector<std::string>{"-e", sidecar, "ssh", "terminal"}));

    // With the plain-terminal preference the command ends with "--plain".
    auto plain = driver.execute_async(INVOKE_SCRIPT, nlohmann::json::array({"set_plain_terminal", {{"plain", true}}}));
    ASSERT_EQ(plain["ok"], true) << plain.dump();
    // The recorder appends. Without this the four old lines would stay and the new ones follow
    // them, and the comparison below would fail.
    fs::remove(terminal_record);
    ASSERT_TRUE(click_text_eventually(driver, "Open Terminal", ".pagebody .worker"));
    ASSERT_TRUE(eventually([&] { return lines_of(terminal_record).size() >= 5; })) << page_text(driver);
    EXPECT_EQ(lines_of(terminal_record), (std::vector<std::string>{"-e", sidecar, "ssh", "terminal", "--plain"}));
}

// Settings › Remove Halvoran, confirmed, on a shell with no uninstaller beside it (as the package
// installs it): once the elevated uninstall has run, the last step names what removes the Debian
// package, in the shell's language, and Done ends the shell.
TEST(Views, RemovalWithoutAnUninstallerEndsWithThePackageManagersStep) {
    Session session;
    prepare_elevation(session, "approve");
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(page_shows(driver, "Not connected")) << page_text(driver);
    // With an uninstaller beside the shell this test would not reach the package manager's step,
    // so it stops here with a clear reason instead of failing later on the texts.
    ASSERT_FALSE(fs::exists(fs::path(HALVORAN_SHELL_PATH).parent_path() / "uninstall"));
    // One round of the test: the language to set and the texts expected in it. `remove` labels
    // both the button in the settings and the one that confirms the dialog.
    struct Removal {
        const char* language;
        const char* remove;
        const char* title;
        const char* body;
        const char* done;
    };
    // The Chinese round is last, and the press after the loop uses its "完成" on the dialog that
    // round leaves open. Reordering the rounds means changing that label too.
    const Removal removals[] = {
        {"en", "Remove Halvoran", "Halvoran is disconnected and unregistered",
         "One step is left, and it belongs to your package manager: remove halvoran-desktop with "
         "your software manager, or run sudo apt remove halvoran-desktop in a terminal",
         "Done"},
        {"zh-CN", "移除 Halvoran", "Halvoran 已断开连接并取消注册",
         "还剩最后一步，需要由你的包管理器完成：在软件管理器中移除 halvoran-desktop，"
         "或在终端中运行 sudo apt remove halvoran-desktop",
         "完成"},
    };
    for (const auto& removal : removals) {
        SCOPED_TRACE(removal.language);
        auto set = driver.execute_async(
            INVOKE_SCRIPT,
            nlohmann::json::array({"set_language_preference",
                                   {{"preference", removal.language}, {"systemLocale", "en-US"}}}));
        ASSERT_EQ(set["ok"], true) << set.dump();
        driver.refresh();  // also closes the dialog of the round before
        // The script answers false until the home page is drawn and the document's language after
        // that. Equality with the wanted code thus shows both that the reload is over and that the
        // language has taken effect.
        ASSERT_TRUE(eventually([&] {
            return driver.execute(
                       "return !!document.querySelector('.homefoot') && "
                       "document.documentElement.lang;") == removal.language;
        })) << page_text(driver);
        open_view(driver, "settings");
        ASSERT_TRUE(click_text_eventually(driver, removal.remove, ".pagebody"));
        // The same label again, now limited to the dialog's own buttons, so that the button on the
        // page beneath is not pressed a second time.
        ASSERT_TRUE(click_text_eventually(driver, removal.remove, ".overlay .modal-actions"));
        // The confirmation has a title too, so it is the text that tells when the dialog has moved
        // on to its last step.
        ASSERT_TRUE(eventually([&] {
            return driver.execute(
                       "const t = document.querySelector('.overlay .modal-title'); return t && "
                       "t.textContent;") == removal.title;
        })) << page_text(driver);
        EXPECT_EQ(
            driver.execute("return document.querySelector('.overlay .modal-body').textContent;"),
            std::string(removal.body));
        wait_for_paint(driver);
        EXPECT_TRUE(session.screenshot(
            screenshot_path(std::string("removal-last-step-") + removal.language + ".png")));
    }
    // Two rounds with one confirmed removal each make two uninstall runs; a lost or repeated run
    // changes the count.
    const auto runs = journal(session);
    EXPECT_EQ(
        std::count_if(runs.begin(), runs.end(),
                      [](const nlohmann::json& run) { return run["args"].front() == "uninstall"; }),
        2);
    // The shell ends before the click's script can answer: its result tells nothing.
    (void)click_text(driver, "完成", ".overlay .modal-actions");
    EXPECT_TRUE(session.wait_for_window("Halvoran", false));
}

// Takes one service through its whole life: published from a preset, edited, paused alone and with
// all others, resumed and removed. Later steps find it by the name "web" that the preset gives it.
TEST(Views, PortPublishingPublishesEditsPausesAndRemoves) {
    Session session;
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(page_shows(driver, "Not connected")) << page_text(driver);
    open_view(driver, "sharing");
    ASSERT_TRUE(page_shows(driver, "No published ports yet. Add SSH, Web or a custom TCP port.")) << page_text(driver);

    ASSERT_TRUE(click_text_eventually(driver, "Publish port", ".share-heading"));
    ASSERT_TRUE(click_text_eventually(driver, "Local Web", ".share-editor"));
    // The first input of the editor is the service's name, filled in by the preset.
    EXPECT_EQ(value_of(driver, ".share-editor input"), "web");
    ASSERT_TRUE(click_text(driver, "Publish port", ".share-actions"));
    ASSERT_TRUE(page_shows(driver, "127.0.0.1:3000 → Worker :3000")) << page_text(driver);
    // Nothing was typed, so the address, both ports, the private access and the persistent expiry
    // all come from the preset and the form's defaults.
    EXPECT_TRUE(ran(session, {"share", "add", "web", "--target", "127.0.0.1:3000", "--worker", WORKER_ID, "--port",
                              "3000", "--access", "private", "--expires", "persistent", "--json"}));

    // Focus stays on the control that had it while the page polls and redraws its list.
    auto focused = driver.execute(R"JS(
        const b = document.querySelector('[data-focus-key="share:web:edit"]');
        if (!b) return false;
        b.focus();
        return document.activeElement === b;
    )JS");
    ASSERT_EQ(focused, true);
    // A fixed pause, because the point is that nothing changes: there is no event to wait for.
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(focused_key(driver), "share:web:edit");
    // The key alone does not show that the button is still part of the page. This script answers
    // false for a detached element and its label otherwise.
    EXPECT_EQ(driver.execute("return document.activeElement.isConnected && document.activeElement.textContent;"), "Edit");

    // Edit: a LAN source that is not private is refused; a private one is saved.
    ASSERT_TRUE(click_text(driver, "Edit", ".share-service"));
    ASSERT_TRUE(page_shows(driver, "Edit port"));
    // The editor may hold several drop-downs, so the source is recognised by its "lan" choice.
    // Setting the value by script fires no event, so the change is announced by hand to let the
    // address field appear.
    ASSERT_TRUE(driver.execute(R"JS(
        const select = [...document.querySelectorAll('.share-editor select')].find((s) => [...s.options].some((o) => o.value === 'lan'));
        select.value = 'lan';
        select.dispatchEvent(new Event('change', { bubbles: true }));
        return true;
    )JS") == true);
    ASSERT_TRUE(type_into(driver, ".share-lan input", "203.0.113.5"));
    ASSERT_TRUE(click_text(driver, "Save and apply", ".share-actions"));
    std::this_thread::sleep_for(500ms);
    // No run so far may have "update" as its second argument. Runs with fewer than two arguments
    // are read as an empty string, which keeps the index within the list.
    for (const auto& run : journal(session)) EXPECT_NE(run["args"].size() > 1 ? run["args"][1] : "", "update") << run.dump();
    ASSERT_TRUE(type_into(driver, ".share-lan input", "192.168.1.20"));
    ASSERT_TRUE(click_text(driver, "Save and apply", ".share-actions"));
    ASSERT_TRUE(page_shows(driver, "192.168.1.20:3000 → Worker :3000")) << page_text(driver);
    for (const auto& run : journal(session)) {
        if (run["args"].size() > 1 && run["args"][1] == "update") {
            EXPECT_EQ(run["args"][4], "192.168.1.20:3000") << run.dump();
            EXPECT_EQ(std::find(run["args"].begin(), run["args"].end(), "--expires"), run["args"].end()) << run.dump();
        }
    }

    ASSERT_TRUE(click_text_eventually(driver, "Pause", ".share-service"));
    ASSERT_TRUE(page_shows(driver, "Paused")) << page_text(driver);
    ASSERT_TRUE(click_text_eventually(driver, "Pause all", ".share-heading"));
    ASSERT_TRUE(page_shows(driver, "All publishing is paused.")) << page_text(driver);
    ASSERT_TRUE(click_text_eventually(driver, "Resume publishing", ".share-heading"));
    ASSERT_TRUE(page_shows(driver, "This Device is connected.")) << page_text(driver);
    // One press removes the service: unlike the removal of a device, no dialog is confirmed in
    // between.
    ASSERT_TRUE(click_text_eventually(driver, "Remove", ".share-service"));
    ASSERT_TRUE(page_shows(driver, "No published ports yet.")) << page_text(driver);
    EXPECT_TRUE(ran(session, {"share", "remove", "web", "--json"}));
}

// Every page in both languages and both themes, for a person to look at.
class ViewScreenshots : public ::testing::TestWithParam<std::string> {};

// The faults are expectations while the steps leading to a view are assertions: a run reports the
// faults of all views it reaches, but stops where a view cannot be opened.
TEST_P(ViewScreenshots, EveryPageInBothLanguages) {
    const std::string theme = GetParam();
    Session session;
    // GTK reads this variable when it starts, so it has to be set before the driver is created.
    // For "light" it is left alone.
    if (theme == "dark") session.set_env("GTK_THEME", "Adwaita:dark");
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(page_shows(driver, "Not connected")) << page_text(driver);
    // A published port, so the port publishing page shows a service.
    auto added = driver.execute_async(
        INVOKE_SCRIPT,
        nlohmann::json::array({"run_cli",
                               {{"args",
                                 {"share", "add", "ssh", "--target", "127.0.0.1:22", "--worker", WORKER_ID, "--port",
                                  "2223", "--access", "private", "--expires", "persistent", "--json"}}}}));
    ASSERT_EQ(added["ok"], true) << added.dump();
    // A long device name without a break, which must not squeeze the row's buttons.
    auto renamed = driver.execute_async(
        INVOKE_SCRIPT,
        nlohmann::json::array({"run_cli", {{"args", {"devices", "rename", "dev-2b81c0", "AdasWorkstationInTheBackOfficeSecondFloor"}}}}));
    // The 41 characters offer no space to wrap at, so the row has to shorten the name or break it
    // by its own style.
    ASSERT_EQ(renamed["ok"], true) << renamed.dump();

    // `ready_css` matches an element of the view itself. It is waited for after the view is
    // opened, so that the previous page is not measured in its place.
    struct Shot {
        const char* view;
        const char* ready_css;
    };
    const Shot shots[] = {
        {"rules", ".addbox"},      {"devices", ".listrow.device"}, {"diagnostics", ".checkrow"},
        {"feedback", ".feedback-input"}, {"worker", ".ai-handoff"},  {"sharing", ".share-service"},
    };
    // Held as a string and not a character pointer, so that the comparisons below compare the
    // text.
    for (const std::string language : {"en", "zh-CN"}) {
        auto set = driver.execute_async(
            INVOKE_SCRIPT,
            nlohmann::json::array({"set_language_preference", {{"preference", language}, {"systemLocale", "en-US"}}}));
        ASSERT_EQ(set["ok"], true) << set.dump();
        driver.refresh();
        ASSERT_TRUE(eventually([&] {
            return driver.execute("return !!document.querySelector('.homefoot') && document.documentElement.lang;") ==
                   language;
        })) << page_text(driver);
        for (const auto& shot : shots) {
            open_view(driver, shot.view);
            ASSERT_TRUE(eventually([&] {
                return driver.execute("return !!document.querySelector(arguments[0]);",
                                      nlohmann::json::array({shot.ready_css})) == true;
            })) << shot.view << ": " << page_text(driver);
            // The checks look at the panel whose left edge is within a pixel of the window's. Run
            // in the middle of a slide they would find no such panel and measure the head bar
            // alone.
            wait_for_paint(driver);
            EXPECT_EQ(layout_faults(driver), "") << shot.view << " " << language << " " << theme;
            EXPECT_EQ(contrast_faults(driver), "") << shot.view << " " << language << " " << theme;
            // View, language and theme are all in the name, as in "views-rules-en-light.png", so
            // no picture of one round replaces that of another.
            EXPECT_TRUE(session.screenshot(
                screenshot_path(std::string("views-") + shot.view + "-" + language + "-" + theme + ".png")));
        }
        // The port editor and a dialog over a page.
        ASSERT_TRUE(driver.execute("document.querySelector('[data-focus-key=\"share:new\"]').click(); return true;") == true);
        // The presets are labelled in the page's language, so the label to press changes with the
        // round.
        ASSERT_TRUE(click_text_eventually(driver, language == "en" ? "Local SSH" : "本机 SSH", ".share-editor"));
        wait_for_paint(driver);
        EXPECT_EQ(layout_faults(driver), "") << "port editor " << language << " " << theme;
        EXPECT_EQ(contrast_faults(driver), "") << "port editor " << language << " " << theme;
        EXPECT_TRUE(session.screenshot(screenshot_path("views-sharing-editor-" + language + "-" + theme + ".png")));
        // A Worker port below 1024 refused under its field, in the page's words.
        ASSERT_TRUE(driver.execute(R"JS(
            const field = [...document.querySelectorAll(".share-editor label.field")].find((l) => l.querySelector("input") && l.textContent.includes("1024"));
            field.querySelector("input").value = "80";
            document.querySelector('[data-focus-key="share:save"]').click();
            return true;
        )JS") == true);
        // The field above was found by the number 1024 in its label, which reads the same in both
        // languages. The port 80 is below that limit, so saving must bring up the message.
        ASSERT_TRUE(eventually([&] {
            return driver.execute(
                       "return !!document.querySelector('.share-editor .field-error');") == true;
        }));
        wait_for_paint(driver);
        // Measured again because the message takes room under its field and brings a text colour
        // that was not on the page before.
        EXPECT_EQ(layout_faults(driver), "") << "port editor message " << language << " " << theme;
        EXPECT_EQ(contrast_faults(driver), "")
            << "port editor message " << language << " " << theme;
        EXPECT_TRUE(session.screenshot(
            screenshot_path("views-sharing-editor-message-" + language + "-" + theme + ".png")));
        open_view(driver, "devices");
        ASSERT_TRUE(eventually([&] { return driver.execute("return !!document.querySelector('.listrow.device .danger');") == true; }));
        ASSERT_TRUE(driver.execute("document.querySelector('.listrow.device .danger').click(); return true;") == true);
        ASSERT_TRUE(eventually([&] { return driver.execute("return !!document.querySelector('.overlay');") == true; }));
        wait_for_paint(driver);
        // While a dialog is open the checks take it as the only shown part, so these two judge the
        // dialog and not the page behind it.
        EXPECT_EQ(layout_faults(driver), "") << "devices dialog " << language << " " << theme;
        EXPECT_EQ(contrast_faults(driver), "") << "devices dialog " << language << " " << theme;
        EXPECT_TRUE(session.screenshot(screenshot_path("views-devices-dialog-" + language + "-" + theme + ".png")));
        // Closes the dialog without confirming it, so the device stays for the next language. The
        // result is not needed, as the next round reloads the page.
        press_keys(driver, {ESCAPE});
    }
}

// Runs the test once per theme, each with a session and a shell of its own. "dark" is compared
// inside the test, while "light" serves as a name in messages and file names.
INSTANTIATE_TEST_SUITE_P(Themes, ViewScreenshots, ::testing::Values("light", "dark"));
