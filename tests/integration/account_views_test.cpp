// The home controls, Settings, sign-in and account deletion in the real shell with the stand-in
// program, and the Wi-Fi sign-in window against a loopback "portal": what each view sends, what
// it changes on disk, the sign-in frame on the real window, the keyboard focus, screenshots.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "integration/harness.h"
#include "integration/page_support.h"
#include "integration/ui_checks.h"
#include "integration/webdriver.h"

using namespace halvoran::testing;

namespace {


// Compares the whole argument array, so an extra, absent or reordered argument is no match. It
// reads the journal afresh on each call and does not wait, which makes it the right check for
// something that must not have run.
bool journal_has(Session& session, const nlohmann::json& args) {
    for (const auto& run : journal(session))
        if (run["args"] == args) return true;
    return false;
}

// Polls journal_has, since a click returns before the program it starts has run. Any earlier run
// with the same arguments satisfies it too, so it cannot prove that a command ran a second time.
bool ran(Session& session, const nlohmann::json& args, std::chrono::milliseconds timeout = 20s) {
    return eventually([&] { return journal_has(session, args); }, timeout);
}

// Clicks the first element under `selector` whose text is `text`, as the page's own click.
bool click_text(WebDriver& driver, const std::string& selector, const std::string& text) {
    // Only the first element with exactly this trimmed text counts: if that one is disabled the
    // answer is false, even when a later one could be clicked. Lookup, check and click happen in
    // one script, so the page cannot redraw between them.
    auto clicked = driver.execute(R"JS(
        const [selector, text] = arguments;
        const target = [...document.querySelectorAll(selector)].find((e) => e.textContent.trim() === text);
        if (!target || target.disabled) return false;
        target.click();
        return true;
    )JS",
                                  nlohmann::json::array({selector, text}));
    // The result is a JSON value, and anything but the boolean true, such as null, compares
    // unequal and counts as no click.
    return clicked == true;
}

// For a button that may not be drawn yet or is disabled while an earlier command runs. Where the
// button must already be there, the tests call click_text directly.
bool eventually_click(WebDriver& driver, const std::string& selector, const std::string& text) {
    return eventually([&] { return click_text(driver, selector, text); });
}

// The program is looked for beside the shell's own binary: a shell at /b/x gives /b/halvoran.
// Tests run it directly to change the state behind the page's back.
std::filesystem::path standin_program() {
    return std::filesystem::path(HALVORAN_SHELL_PATH).parent_path() / "halvoran";
}

// Elements 2 and 3 are the width and height the tests compare. A window without a geometry is
// skipped, and with none left the answer is all zeros, so a polling caller just tries again.
std::array<int, 4> main_geometry(Session& session) {
    for (const auto& id : session.visible_windows(TITLE))
        if (auto g = session.window_geometry(id)) return *g;
    return {0, 0, 0, 0};
}

// Two nested animation frames let the page draw once with its latest changes, and the 400 ms timer
// gives transitions time to end. The script ends only when it calls done, the last argument. With
// the sleep after it, at least a second passes before the caller measures or takes a picture.
void wait_for_account_paint(WebDriver& driver) {
    driver.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 400)));
    )JS");
    std::this_thread::sleep_for(600ms);
}

// Falls back to the tag name, so focus that has dropped to the page body shows up as BODY in a
// failure message, not as an empty text. Empty means that nothing has the focus or that the script
// gave no string.
std::string active_focus_key(WebDriver& driver) {
    auto key = driver.execute("const a = document.activeElement; return a ? (a.getAttribute('data-focus-key') || a.tagName) : '';");
    return key.is_string() ? key.get<std::string>() : "";
}

}  // namespace

// Checks each choice on two sides: the exact argument vector in the journal, and the text the page
// then shows. The vectors are compared whole, so a changed option, such as the 45 s wait of the
// routing command, fails here.
TEST(AccountViews, TrafficRoutingAndRegionRunTheirVectors) {
    Session session;
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(page_shows(driver, "Internet region")) << page_text(driver);

    ASSERT_TRUE(eventually_click(driver, ".control .seg button", "Off"));
    EXPECT_TRUE(ran(session, {"network", "off", "--json"}));
    ASSERT_TRUE(eventually_click(driver, ".control .seg button", "Global"));
    EXPECT_TRUE(ran(session, {"routing", "global", "--wait", "45s", "--json"}));
    ASSERT_TRUE(eventually_click(driver, ".exit-control .seg button", "US"));
    EXPECT_TRUE(ran(session, {"exit", "us", "--json"}));
    // The stand-in takes a while to switch: the control says so and offers to cancel.
    EXPECT_TRUE(page_shows(driver, "Cancel switch", 5s)) << page_text(driver);
    // Looked for after the cancel offer, because that offer is only there while the switch is
    // under way. In the other order the switch could be over before anyone looked for it.
    EXPECT_TRUE(page_shows(driver, "Outbound via US through Managed Edge")) << page_text(driver);

    // TUN asks first; declining sends nothing.
    ASSERT_TRUE(eventually_click(driver, ".control .seg button", "TUN"));
    // The question must be on screen before Cancel is clicked, as click_text does not wait for the
    // overlay.
    ASSERT_TRUE(page_shows(driver, "Switch to TUN?"));
    ASSERT_TRUE(click_text(driver, ".overlay button", "Cancel"));
    // Something that must not happen cannot be polled for, so a wrongly started run gets half a
    // second to reach the journal before the single look.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(journal_has(session, {"network", "tun", "--json"}));
}

// Starts the connection with a key press on the focused button, then checks that the redraws that
// follow do not lose the focus. A keyboard user would otherwise have to find the button again
// after each change of state.
TEST(AccountViews, ConnectWithTheKeyboardKeepsTheFocusOnTheButton) {
    Session session;
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(page_shows(driver, "Not connected"));
    auto button = driver.find("button.connect-action");
    ASSERT_TRUE(button);
    driver.execute("document.querySelector('button.connect-action').focus();");
    // WebDriver stands for keys by private code points; U+E007 is written here as its three UTF-8
    // bytes, EE 80 87.
    ASSERT_TRUE(driver.send_keys(*button, "\xEE\x80\x87"));  // Enter
    ASSERT_TRUE(page_shows(driver, "Connected")) << page_text(driver);
    // Several redraws later the focus is still on the main button, not on the page body.
    EXPECT_TRUE(eventually([&] { return active_focus_key(driver) == "home:main"; }, 20s)) << active_focus_key(driver);
}

TEST(AccountViews, GearKeepsItsSizeBesideALongAccountName) {
    Session session;
    // The stream below does not create directories and would fail without a word, so the folder
    // comes first. The scenario is in place before the driver is built, so the page can show the
    // long name from the start.
    std::filesystem::create_directories(session.standin_state());
    std::ofstream(session.standin_state() / "scenario.json")
        << R"({"merge":{"status":{"account":"a.very.long.account.name.that.never.ends@example-company.test"}}})";
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(page_shows(driver, "a.very.long"));
    // Measures the box as drawn and not the width in the style sheet, so a gear squeezed by the
    // long name would show up as narrower than 28.
    auto size = driver.execute("const r = document.querySelector('.shellhead .iconbtn').getBoundingClientRect(); return [r.width, r.height];");
    // Indexing a JSON object or string by number throws, so the shape is asserted before the two
    // sides are read.
    ASSERT_TRUE(size.is_array()) << size.dump();
    EXPECT_EQ(size[0], 28);
    EXPECT_EQ(size[1], 28);
}

// Follows the settings from their off state through the login item's file on disk, on and off
// again, to the terminal switch and the account row. The login item is checked by the file it
// leaves and the terminal switch by the command it runs.
TEST(AccountViews, SettingsRowsReadAndChangeTheirState) {
    Session session;
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(page_shows(driver, "Not connected"));
    // The gear may not be drawn yet, so the script answers false until it has found and clicked
    // it.
    ASSERT_TRUE(eventually([&] {
        return driver.execute("const g = document.querySelector('.shellhead .iconbtn'); if (!g) return false; g.click(); return true;") == true;
    }));
    ASSERT_TRUE(page_shows(driver, "Launch Halvoran at login")) << page_text(driver);

    // "Terminal tools" opens a disclosure and draws its marker: its text starts a marker's
    // width past the row's padding.
    EXPECT_EQ(driver.execute(R"JS(
        const summary = document.querySelector('[data-focus-key="settings:terminal-tools"]');
        const text = [...summary.childNodes].find((node) => node.nodeType === Node.TEXT_NODE);
        const range = document.createRange();
        range.selectNodeContents(text);
        const padding = parseFloat(getComputedStyle(summary).paddingLeft);
        return range.getBoundingClientRect().left - summary.getBoundingClientRect().left - padding >= 6;
    )JS"),
              true);

    // The boot service is read through the program; the stand-in's is off.
    EXPECT_TRUE(ran(session, {"autostart", "status", "--json"}));
    // Two separate settings: this text belongs to the boot service, the next one to the login
    // item. Only the login item is switched in this test.
    EXPECT_TRUE(page_shows(driver, "The private network stays off after a restart until you connect."));
    EXPECT_TRUE(page_shows(driver, "Halvoran only opens when you launch it."));

    const auto entry = session.root() / "config" / "autostart" / "com.halvoran.desktop.desktop";
    // The file must be absent now, or its presence after the click would prove nothing.
    EXPECT_FALSE(std::filesystem::exists(entry));
    // The switch is found by its focus key, not by its text, and a disabled switch is not clicked
    // but tried again.
    ASSERT_TRUE(eventually([&] {
        return driver.execute("const s = document.querySelector('[data-focus-key=\"settings:login-item\"]'); if (!s || s.disabled) return false; s.click(); return true;") == true;
    }));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(entry); }));
    const auto text = read_text(entry);
    // The path stands inside the quotes and the flag outside them, so a path with a space stays
    // one argument and the flag is a second one.
    EXPECT_NE(text.find(std::string("Exec=\"") + HALVORAN_SHELL_PATH + "\" --halvoran-background"), std::string::npos)
        << text;
    EXPECT_TRUE(page_shows(driver, "Starts quietly in the system tray or menu bar after you sign in."));
    // Also waits for aria-checked to be true. A click before the page has taken over the new state
    // could ask for the same state again instead of turning the item off.
    ASSERT_TRUE(eventually([&] {
        return driver.execute("const s = document.querySelector('[data-focus-key=\"settings:login-item\"]'); if (!s || s.disabled || s.getAttribute('aria-checked') !== 'true') return false; s.click(); return true;") == true;
    }));
    // Turning the item off removes the file; an entry left behind with some disabled mark would
    // fail here.
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(entry); }));
    EXPECT_TRUE(page_shows(driver, "Halvoran only opens when you launch it."));

    // Terminal tools sit in a disclosure; their switch runs the program.
    ASSERT_TRUE(click_text(driver, "summary", "Terminal tools"));
    // The loop also covers the time in which the terminal switch is drawn but still disabled.
    ASSERT_TRUE(eventually([&] {
        return driver.execute("const s = document.querySelector('[data-focus-key=\"settings:shell-proxy\"]'); if (!s || s.disabled) return false; s.click(); return true;") == true;
    }));
    EXPECT_TRUE(ran(session, {"shell-proxy", "on", "--json"}));
    EXPECT_TRUE(page_shows(driver, "Set up. Terminals will use Halvoran once it is connected."));

    // The account row and the versions.
    EXPECT_TRUE(page_shows(driver, "dev@halvoran.test"));
    EXPECT_TRUE(page_shows(driver, "· CLI 0.9.4"));
}

// Walks the whole sign-in with the window's size as a second witness: home at 362 by 620, the
// sign-in frame at 320 by 440, back to home, in again, and home once more after the code. Page
// text and window size are polled separately, as either may change first.
TEST(AccountViews, SignInWithEmailAndCodeInTheSignInFrame) {
    Session session;
    // Signed out before the driver is built, so that the first page is already the signed-out
    // home.
    ASSERT_EQ(session.run(standin_program().string(), {"logout"}).code, 0);
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(page_shows(driver, "Sign in to connect"));
    EXPECT_TRUE(eventually([&] { return main_geometry(session)[2] == 362; }));
    ASSERT_TRUE(eventually([&] { return driver.execute("document.querySelector('button.signin').click(); return true;") == true; }));
    ASSERT_TRUE(page_shows(driver, "Enter your email and we'll send you a 6-digit code.")) << page_text(driver);

    // The real window takes the sign-in frame.
    EXPECT_TRUE(eventually([&] {
        // One reading per try keeps width and height from the same moment. The failure message
        // reads the window again, so it may show a later size than the last one compared.
        auto g = main_geometry(session);
        return g[2] == 320 && g[3] == 440;
    }, 30s)) << main_geometry(session)[2] << "x" << main_geometry(session)[3];

    // Its head bar's back button leaves it, as Escape does, and the window takes its own size
    // again; then back in.
    auto back = driver.find(".shellhead .back");
    ASSERT_TRUE(back) << page_text(driver);
    EXPECT_EQ(driver.text(*back), "‹ Back");
    // Goes through the driver on the element found, not through the script click of click_text.
    ASSERT_TRUE(driver.click(*back));
    // Both signs are needed: the track has slid back and the home's head bar is drawn. Only then
    // does the test go on to leave and re-enter the frame.
    ASSERT_TRUE(eventually([&] {
        return driver.execute(
                   "return !document.querySelector('.track.slid') && "
                   "!!document.querySelector('.shellhead .wordmark');") == true;
    }));
    EXPECT_TRUE(eventually(
        [&] {
            // Height is compared too, since the sign-in frame differs from the home in both
            // measures and a half-restored window must not pass.
            auto g = main_geometry(session);
            return g[2] == 362 && g[3] == 620;
        },
        30s))
        << main_geometry(session)[2] << "x" << main_geometry(session)[3];
    ASSERT_TRUE(eventually([&] {
        return driver.execute("document.querySelector('button.signin').click(); return true;") ==
               true;
    }));
    ASSERT_TRUE(page_shows(driver, "Enter your email and we'll send you a 6-digit code."))
        << page_text(driver);
    // The second entry must give the same frame as the first; a size set only once would fail
    // here.
    ASSERT_TRUE(eventually(
        [&] {
            auto g = main_geometry(session);
            return g[2] == 320 && g[3] == 440;
        },
        30s));

    // Keyboard only: the field has the focus; type and press Enter.
    EXPECT_EQ(active_focus_key(driver), "login:email");
    auto email = driver.find("input[type=email]");
    ASSERT_TRUE(email);
    // The stand-in remembers the last account; "Forget" clears it and gives the field the focus.
    EXPECT_EQ(driver.execute("return document.querySelector('input[type=email]').value;"), "dev@halvoran.test");
    ASSERT_TRUE(click_text(driver, "button", "Forget"));
    EXPECT_TRUE(ran(session, {"remembered-account", "forget"}));
    // The forget command in the journal does not yet mean that the field is empty; typing before
    // that would add to the remembered address.
    ASSERT_TRUE(eventually([&] { return driver.execute("return document.querySelector('input[type=email]').value;") == ""; }));
    // The element was found before Forget was clicked, so the page must keep the same input
    // through its redraws; a replaced one would be stale for the driver. The Enter bytes stand at
    // the end because a hex escape swallows any hex digits that follow it.
    ASSERT_TRUE(driver.send_keys(*email, "ada@example.com\xEE\x80\x87"));
    ASSERT_TRUE(page_shows(driver, "We sent a 6-digit code to ada@example.com"))
        << driver.execute("return document.querySelector('input[type=email]')?.value;").dump() << " "
        << journal(session).back().dump();
    // No waiting needed: the page already says that the code was sent, so the run belongs in the
    // journal by now.
    EXPECT_TRUE(journal_has(session, {"login", "--email", "ada@example.com", "--send-code", "--json"}));
    // Cut after the first digit of the countdown, so that 59 and 52 both match; the exact second
    // depends on when the page is read.
    EXPECT_TRUE(page_shows(driver, "Resend code (5"));
    EXPECT_EQ(active_focus_key(driver), "login:code");
    // Layout and picture are taken only after the move to the code step has settled, or faults of
    // the moving page would be reported.
    wait_for_account_paint(driver);
    EXPECT_EQ(layout_faults(driver), "");
    EXPECT_TRUE(session.screenshot(screenshot_path("sign-in-code-sent-en-light.png")));

    auto code = driver.find("input.codein");
    ASSERT_TRUE(code);
    ASSERT_TRUE(driver.send_keys(*code, "12345\xEE\x80\x87"));  // five digits: nothing happens
    // Gives a wrongly sent five-digit code time to appear in the journal before the single look.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(journal_has(session, {"login", "--email", "ada@example.com", "--code", "12345", "--json"}));
    // Only the sixth digit is typed. The full code 123456 in the next check shows that the refused
    // Enter left the first five digits in the field.
    ASSERT_TRUE(driver.send_keys(*code, "6\xEE\x80\x87"));
    EXPECT_TRUE(ran(session, {"login", "--email", "ada@example.com", "--code", "123456", "--json"}));
    ASSERT_TRUE(page_shows(driver, "Not connected")) << page_text(driver);
    EXPECT_TRUE(eventually([&] {
        // Signing in must also give the window back its home size, as the back button did earlier.
        auto g = main_geometry(session);
        return g[2] == 362 && g[3] == 620;
    }, 30s)) << main_geometry(session)[2] << "x" << main_geometry(session)[3];
}

// Deletion goes through a question, a mailed code and a typed code. The test checks that opening
// the question sends nothing, that a wrong code leads back to a fresh start, that five digits
// cannot be submitted, and that the right code ends signed out.
TEST(AccountViews, AccountDeletionAsksTwice) {
    Session session;
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(page_shows(driver, "Not connected"));
    ASSERT_TRUE(eventually([&] {
        return driver.execute("const g = document.querySelector('.shellhead .iconbtn'); if (!g) return false; g.click(); return true;") == true;
    }));
    // Both danger links are drawn in the danger colour, not in the links' accent.
    ASSERT_TRUE(page_shows(driver, "Delete account"));
    // A computed colour is a resolved value and never equals the text var(--danger), so a probe
    // element resolves the variable in the same way. The probe has to be in the document for that,
    // and its colour is read before it is removed.
    auto colours = driver.execute(R"JS(
        const probe = document.createElement("span");
        probe.style.color = "var(--danger)";
        document.body.appendChild(probe);
        const danger = getComputedStyle(probe).color;
        probe.remove();
        return [...document.querySelectorAll(".pagebody .link.danger")].map((l) => [l.textContent, getComputedStyle(l).color === danger]);
    )JS");
    // The list is compared whole: a third danger link, another order or a link in another colour
    // fails.
    EXPECT_EQ(colours, nlohmann::json::parse(R"([["Delete account", true], ["Remove Halvoran", true]])")) << colours.dump();

    ASSERT_TRUE(eventually_click(driver, "button", "Delete account"));
    ASSERT_TRUE(page_shows(driver, "Permanently delete account?"));
    // Checked while the question is open and before it is answered, as a code sent on opening
    // would show here.
    EXPECT_FALSE(journal_has(session, {"delete-account", "--send-code"}));
    ASSERT_TRUE(click_text(driver, ".overlay button", "Send verification code"));
    EXPECT_TRUE(ran(session, {"delete-account", "--send-code"}));
    ASSERT_TRUE(page_shows(driver, "Enter verification code"));

    // A wrong code: the program's reason reaches the page, which shows its own text for it.
    auto wrong = driver.find(".overlay input.modal-confirm");
    ASSERT_TRUE(wrong);
    ASSERT_TRUE(driver.send_keys(*wrong, "000000"));
    // The link on the page behind has the same text, so the selector is limited to the overlay.
    // Without that, the first match could be the link.
    ASSERT_TRUE(click_text(driver, ".overlay button", "Delete account"));
    // The user types only the code; the word DELETE must be added on the way to the program.
    EXPECT_TRUE(ran(session, {"delete-account", "--confirm", "DELETE", "--code", "000000"}));
    ASSERT_TRUE(page_shows(driver, "That deletion code is wrong, expired, or already used — request a fresh code and try again."))
        << page_text(driver);
    // Looked for only once the page's own text is up, when the program's answer has already been
    // handled.
    EXPECT_EQ(page_text(driver).find("error: the deletion code"), std::string::npos) << page_text(driver);

    // The test starts again from the page's link and asks for a new code instead of retrying in
    // the old dialog. Here the selector leaves the overlay out, for the same doubled text.
    ASSERT_TRUE(eventually_click(driver, ".pagebody button", "Delete account"));
    ASSERT_TRUE(eventually_click(driver, ".overlay button", "Send verification code"));
    ASSERT_TRUE(page_shows(driver, "Enter verification code"));
    auto field = driver.find(".overlay input.modal-confirm");
    ASSERT_TRUE(field);
    ASSERT_TRUE(driver.send_keys(*field, "12345"));
    // The sign-in form ignores a short code when Enter is pressed; here the button itself must be
    // disabled until six digits are in.
    EXPECT_EQ(driver.execute("return [...document.querySelectorAll('.overlay button')].find((b) => b.textContent === 'Delete account').disabled;"), true);
    // Completes the five digits already in the field to 123456.
    ASSERT_TRUE(driver.send_keys(*field, "6"));
    ASSERT_TRUE(click_text(driver, ".overlay button", "Delete account"));
    // This vector differs from the first attempt's in its code, so the earlier run in the journal
    // cannot satisfy it.
    EXPECT_TRUE(ran(session, {"delete-account", "--confirm", "DELETE", "--code", "123456"}));
    ASSERT_TRUE(page_shows(driver, "Account deleted"));
    ASSERT_TRUE(click_text(driver, ".overlay button", "Done"));
    EXPECT_TRUE(page_shows(driver, "Not signed in")) << page_text(driver);
}

namespace {

// A loopback "portal": serves a page that tries every way out of the sign-in window and records
// each request it gets.
class PortalServer {
  public:
    // The port stays zero in the address, so the system picks a free one, and getsockname then
    // reads it back; parallel runs do not collide. The thread starts last, when the socket is
    // listening and the port is known.
    PortalServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // Bound to loopback only, so the server cannot be reached from other machines.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 16);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting the listening socket down wakes a thread blocked in accept4, which then fails and
    // ends serve(). The join has to come before the members go, as destroying a thread that is
    // still joinable ends the process.
    ~PortalServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }
    // Returns a copy made under the lock, so callers can walk the list while serve() adds to it.
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Compares only the start, so a caller may leave out the end of a target. Like journal_has, it
    // looks once and does not wait.
    bool saw(const std::string& prefix) {
        for (const auto& r : requests())
            if (r.starts_with(prefix)) return true;
        return false;
    }

  private:
    void serve() {
        while (!stop_) {
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // A failed accept ends the loop; this is also the way out when the destructor shuts
            // the socket down.
            if (client < 0) return;
            std::string request;
            char buffer[4096];
            // A header may arrive in several pieces, so reading goes on until the blank line that
            // ends it. A client that closes early breaks the loop, and what came so far is used.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(client, buffer, sizeof buffer);
                if (n <= 0) break;
                request.append(buffer, static_cast<size_t>(n));
            }
            // Takes what lies between the first two spaces. In "GET /report/ipc?undefined
            // HTTP/1.1" these are at 3 and 25, which gives 25 - 3 - 1 = 21 characters from
            // position 4. Without a space the target stays empty and is recorded as such.
            std::string target;
            if (auto space = request.find(' '); space != std::string::npos)
                target = request.substr(space + 1, request.find(' ', space + 1) - space - 1);
            {
                // Held only for the append, so a slow client cannot make a caller of requests()
                // wait during the write.
                std::lock_guard lock(mutex_);
                requests_.push_back(target);
            }
            // Only the bare "/" gets the page with the script. Reports get the second page as
            // their answer too; the script ignores it, since the recorded request is the report.
            const std::string body = target == "/" ? first_page() : "<!doctype html><title>second</title><p>second page</p>";
            // The length counts bytes, as HTTP wants, and each connection serves one request and
            // is closed. No-store keeps the browser from answering a request out of its cache,
            // where the server would not see it.
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
                                      "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            // A page that went away before the reply is the browser's business, not this server's.
            if (::write(client, reply.data(), reply.size()) < 0) {
            }
            ::close(client);
        }
    }

    // The script first reports which bridges it can see, then tries to use them and the app's own
    // scheme, and then clicks the four links. After 800 ms it reports its address, and 300 ms
    // later it opens /second. That step comes last because it may take the page away, and the
    // address report must be sent before.
    std::string first_page() const {
        return R"HTML(<!doctype html><meta charset="utf-8"><title>portal</title>
<a id="data" href="data:text/html,escaped">data</a>
<a id="scheme" href="halvoran://localhost/index.html">app</a>
<a id="custom" href="ms-settings:network">custom</a>
<a id="blank" href="data:text/html,popup" target="_blank">popup</a>
<script>
const report = (what, value) => fetch("/report/" + what + "?" + encodeURIComponent(String(value))).catch(() => {});
(async () => {
  report("ipc", typeof window.__HALVORAN_IPC__);
  report("handler", typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.halvoran));
  try { window.webkit.messageHandlers.halvoran.postMessage(JSON.stringify({cmd: "run_cli", args: {args: ["connect", "--json"]}})); report("post", "sent"); }
  catch (e) { report("post", "refused"); }
  try { await fetch("halvoran://localhost/index.html"); report("scheme-fetch", "served"); }
  catch (e) { report("scheme-fetch", "refused"); }
  for (const id of ["data", "scheme", "custom", "blank"]) document.getElementById(id).click();
  setTimeout(() => {
    report("still", location.href);
    setTimeout(() => window.open("/second", "_blank"), 300);
  }, 800);
})();
</script>)HTML";
    }

    int fd_ = -1;
    // Written before the thread starts and not changed afterwards, so port() reads it without the
    // lock.
    int port_ = 0;
    // Atomic because the destructor sets it on the test's thread while serve() reads it on its
    // own.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards requests_, the one member that both threads use while the server runs and that is not
    // atomic.
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

}  // namespace

TEST(AccountViews, SignInWindowKeepsAPortalPageToWebAddresses) {
    // Declared first and so destroyed last: the driver and the session end before the destructor
    // waits for serve(), which may still be reading from a browser connection.
    PortalServer portal;
    Session session;
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(page_shows(driver, "Not connected"));
    // Marks the end of the journal before the portal page exists, so the loop further down judges
    // only runs that came later.
    const auto before = journal(session).size();

    const std::string url = "http://127.0.0.1:" + std::to_string(portal.port()) + "/";
    // The main page sends this command over its own bridge, the very way the portal page must not
    // have. The answer is an object with ok, or with an error text for a refusal.
    auto opened = driver.execute_async(INVOKE_SCRIPT, nlohmann::json::array({"open_captive_portal_window", {{"url", url}, {"focus", true}}}));
    ASSERT_EQ(opened["ok"], true) << opened.dump();
    const std::string title = "Sign in to Wi-Fi — 127.0.0.1 — Halvoran";
    ASSERT_TRUE(session.wait_for_window(title));

    // Opening /second is the script's last step, so once it arrives the earlier attempts have been
    // made and their reports can be checked without waiting. The lambda that lists all requests
    // runs only if the assertion fails.
    ASSERT_TRUE(eventually([&] { return portal.saw("/second"); })) << [&] {
        std::string all;
        for (const auto& r : portal.requests()) all += r + "\n";
        return all;
    }();
    EXPECT_TRUE(portal.saw("/report/ipc?undefined"));
    EXPECT_TRUE(portal.saw("/report/handler?undefined"));
    EXPECT_TRUE(portal.saw("/report/post?refused"));
    EXPECT_TRUE(portal.saw("/report/scheme-fetch?refused"));
    // None of the links took the page away: it was still on its own address.
    EXPECT_TRUE(portal.saw("/report/still?" + std::string("http%3A%2F%2F127.0.0.1%3A") + std::to_string(portal.port()) + "%2F"));
    // Gives a popup time to appear, as its absence cannot be polled for.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(session.visible_windows(title).size(), 1u);
    // Only the sign-in window and the main window exist: no popup was opened.
    EXPECT_EQ(session.visible_windows("second").size(), 0u);

    // Nothing the portal page tried reached the program.
    const auto runs = journal(session);
    // The shell may go on reading its status and exit in the background, so these two are allowed.
    // The connect command that the portal page tried to post would be caught here.
    for (size_t i = before; i < runs.size(); ++i) {
        const auto first = runs[i]["args"][0].get<std::string>();
        EXPECT_TRUE(first == "status" || first == "exit") << runs[i].dump();
    }

    // Opening again reuses the window; closing it closes it.
    auto again = driver.execute_async(INVOKE_SCRIPT, nlohmann::json::array({"open_captive_portal_window", {{"url", url + "second"}, {"focus", false}}}));
    ASSERT_EQ(again["ok"], true) << again.dump();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(session.visible_windows(title).size(), 1u);
    // Asked while the window is open, so an existing window must not let an address through that a
    // new one would refuse.
    auto refused = driver.execute_async(INVOKE_SCRIPT, nlohmann::json::array({"open_captive_portal_window", {{"url", "javascript:alert(1)"}, {"focus", true}}}));
    EXPECT_EQ(refused["error"], "the Wi-Fi sign-in address is not safe to open") << refused.dump();
    auto closed = driver.execute_async(INVOKE_SCRIPT, nlohmann::json::array({"close_captive_portal_window", nlohmann::json::object()}));
    EXPECT_EQ(closed["ok"], true);
    // With false, the call waits for the window to go, not to appear.
    EXPECT_TRUE(session.wait_for_window(title, false));
}

// Without a CJK font the Chinese views show boxes; ./dev installs one with its packages.
TEST(AccountViews, AChineseFontIsInstalled) {
    Session session;
    auto fonts = session.run("/usr/bin/fc-list", {":lang=zh-cn", "family"});
    ASSERT_EQ(fonts.code, 0) << fonts.err;
    // An exit code of zero only says that the tool ran; the listed families are what shows that
    // Chinese text can be drawn.
    EXPECT_FALSE(fonts.out.empty());
}

TEST(AccountViews, ScreenshotsInBothLanguagesAndThemes) {
    for (const std::string language : {"en", "zh-CN"}) {
        for (const std::string theme : {"light", "dark"}) {
            // A new session for each of the four pairs, because the theme and the language are set
            // before the shell starts and nothing may carry over from the previous pair.
            Session session;
            if (theme == "dark") session.set_env("GTK_THEME", "Adwaita:dark");
            std::filesystem::create_directories(session.config_dir());
            // The temporary stream is closed at the end of this statement, so the whole file is on
            // disk before the driver is built on the next line.
            std::ofstream(session.config_dir() / "desktop-preferences.json")
                << R"({"language":")" << language << R"(","effective_locale":")" << language << R"("})";
            WebDriver driver(session);
            ASSERT_TRUE(driver.ok()) << driver.error();
            // Finding the text in the chosen language also proves that the preferences file was
            // read.
            ASSERT_TRUE(page_shows(driver, language == "en" ? "Internet region" : "互联网区域")) << page_text(driver);
            // Serves as the file name's ending and as the label in failures: the dark Chinese home
            // becomes home-zh-CN-dark.png.
            const std::string suffix = "-" + language + "-" + theme + ".png";
            wait_for_account_paint(driver);
            EXPECT_EQ(layout_faults(driver), "") << "home" << suffix;
            EXPECT_EQ(contrast_faults(driver), "") << "home" << suffix;
            EXPECT_TRUE(session.screenshot(screenshot_path("home" + suffix)));
            driver.execute("document.querySelector('.shellhead .iconbtn').click();");
            ASSERT_TRUE(page_shows(driver, language == "en" ? "Launch Halvoran at login" : "登录时启动 Halvoran")) << page_text(driver);
            // One second more than the usual wait, since the change from one view to another has
            // to finish before the layout is measured.
            std::this_thread::sleep_for(1s);
            wait_for_account_paint(driver);
            EXPECT_EQ(layout_faults(driver), "") << "settings" << suffix;
            EXPECT_EQ(contrast_faults(driver), "") << "settings" << suffix;
            EXPECT_TRUE(session.screenshot(screenshot_path("settings" + suffix)));
            driver.execute("document.querySelector('.shellhead .back').click();");
            ASSERT_TRUE(page_shows(driver, language == "en" ? "Not connected" : "未连接"));
            // The sign-out happens outside the page, which has to notice it by itself; hence the
            // polling for the sign-in button below. That button can be in the document while
            // hidden, so hidden counts as not yet there.
            ASSERT_EQ(session.run(standin_program().string(), {"logout"}).code, 0);
            ASSERT_TRUE(eventually([&] {
                return driver.execute("const b = document.querySelector('button.signin'); if (!b || b.hidden) return false; b.click(); return true;") == true;
            }));
            ASSERT_TRUE(page_shows(driver, language == "en" ? "Send code" : "发送验证码")) << page_text(driver);
            std::this_thread::sleep_for(1s);
            wait_for_account_paint(driver);
            EXPECT_EQ(layout_faults(driver), "") << "sign-in" << suffix;
            EXPECT_EQ(contrast_faults(driver), "") << "sign-in" << suffix;
            EXPECT_TRUE(session.screenshot(screenshot_path("sign-in" + suffix)));
            // The code step with a long address, which must not run under "Change email".
            ASSERT_TRUE(driver.execute(R"JS(
                const field = document.querySelector("input[type=email]");
                field.value = "a.very.long.address.for.the.code.step@example-company.test";
                return true;
            )JS") == true);
            // The script set the field's value without sending an input event, so the page must
            // read the address from the field when this button is clicked.
            ASSERT_TRUE(eventually_click(driver, ".pagebody button", language == "en" ? "I already have a code" : "我已有验证码"));
            ASSERT_TRUE(eventually([&] { return driver.execute("return !!document.querySelector('input.codein');") == true; }));
            wait_for_account_paint(driver);
            EXPECT_EQ(layout_faults(driver), "") << "sign-in code" << suffix;
            EXPECT_EQ(contrast_faults(driver), "") << "sign-in code" << suffix;
            EXPECT_TRUE(session.screenshot(screenshot_path("sign-in-code" + suffix)));
        }
    }
}

// The home's states that the page tours do not reach, in both themes: banners of every tone and
// the "more" line, a transitional title, an error box, the connected view, Diagnostics' marks and
// a switch both off and on. Every text, control boundary and state keeps its contrast.
TEST(AccountViews, HomeStatesKeepTheirContrastInBothThemes) {
    for (const std::string theme : {"light", "dark"}) {
        // Each theme gets its own session, and one session then walks through all the states, each
        // set up by replacing the scenario.
        Session session;
        if (theme == "dark") session.set_env("GTK_THEME", "Adwaita:dark");
        std::filesystem::create_directories(session.standin_state());
        const auto scenario = [&](const std::string& text) {
            // Written under another name and then renamed over the old file. A rename within one
            // directory replaces the file in a single step, so a reader finds either the old
            // scenario or the new one, never half of it.
            const auto next = session.standin_state() / "scenario.json.next";
            std::ofstream(next) << text;
            std::filesystem::rename(next, session.standin_state() / "scenario.json");
        };
        // Takes the inside of a JSON list: one object, or several joined by commas. The network
        // stays captive in both scenarios built with it, so the sign-in banner stays while the
        // other conditions change.
        const auto captive_with = [](const std::string& conditions) {
            return R"({"merge":{"status":{"network_access":"captive","conditions":[)" + conditions +
                   "]}}}";
        };
        const std::string worker_unreachable =
            R"({"code":"worker-unreachable","severity":"blocking","title":"Worker unreachable"})";
        scenario(captive_with(worker_unreachable));
        WebDriver driver(session);
        ASSERT_TRUE(driver.ok()) << driver.error();
        // The check ends the transitions itself; a picture is taken where there is most to see.
        const auto check = [&](const std::string& what, bool picture = false) {
            EXPECT_EQ(contrast_faults(driver), "") << what << " " << theme;
            if (!picture) return;
            wait_for_account_paint(driver);
            EXPECT_TRUE(
                session.screenshot(screenshot_path("contrast-" + what + "-" + theme + ".png")));
        };
        ASSERT_TRUE(page_shows(driver, "Wi-Fi sign-in required")) << page_text(driver);
        // Both tones must be on the page before the contrast is measured, or the check would pass
        // without having seen them.
        ASSERT_TRUE(eventually([&] {
            return driver.execute(
                       "return !!document.querySelector('.banner.danger') && "
                       "!!document.querySelector('.banner.warn');") == true;
        })) << page_text(driver);
        check("home-banners", true);
        // Adds a second condition to the first, with the comma that joins them in the list. This
        // extra one is what brings up the "more" line. The shell is already running, so the page
        // is polled until it has read the new state.
        scenario(captive_with(
            std::string(worker_unreachable) +
            R"(,{"code":"config-refresh-delayed","severity":"blocking","title":"Policy refresh delayed"})"));
        ASSERT_TRUE(eventually([&] {
            return driver.execute("return !!document.querySelector('.banner.more');") == true;
        })) << page_text(driver);
        check("home-more");
        driver.execute("window.__halvoranOpenView('diagnostics');");
        ASSERT_TRUE(eventually([&] {
            return driver.execute(
                       "return !!document.querySelector('.checkmark.warn') && "
                       "!!document.querySelector('.checkmark.ok');") == true;
        })) << page_text(driver);
        check("diagnostics-marks");
        driver.execute("window.__halvoranOpenView('home');");

        // The failing connect rule is already in place here, though only the recovering status
        // matters for this step.
        scenario(R"({"merge":{"status":{"network_access":"recovering"}},
            "rules":[{"args":["connect"],"fail":{"reason":"service-down","message":"the tunnel service is down"}}]})");
        ASSERT_TRUE(page_shows(driver, "Wi-Fi is online — verifying your Worker"))
            << page_text(driver);
        check("home-info");
        // Drops the status override but keeps the rule, so the home is back in its ordinary state
        // and connecting from there fails with a known text.
        scenario(
            R"({"rules":[{"args":["connect"],"fail":{"reason":"service-down","message":"the tunnel service is down"}}]})");
        ASSERT_TRUE(page_shows(driver, "Not connected")) << page_text(driver);
        ASSERT_TRUE(click_main_button_until(driver, "the tunnel service is down"))
            << page_text(driver);
        // The message alone could stand elsewhere on the page; the error box itself must be drawn,
        // as its contrast is what is measured next.
        ASSERT_TRUE(eventually([&] {
            return driver.execute("return !!document.querySelector('.homep .errorbox');") == true;
        }));
        check("home-error");

        // An empty scenario also clears the failing rule; with it in place the connect on the next
        // line could not succeed.
        scenario("{}");
        ASSERT_EQ(session.run(standin_program().string(), {"connect"}).code, 0);
        ASSERT_TRUE(page_shows(driver, "Connected")) << page_text(driver);
        check("home-connected");

        // Settings with a switch off, then on.
        driver.execute("window.__halvoranOpenView('settings');");
        // Handed to the scripts as an argument, which avoids one more layer of quotes inside the
        // JavaScript text.
        const std::string login_item = "[data-focus-key=\"settings:login-item\"]";
        // Waits for a switch that is enabled and off, so the check measures the settled off state
        // and not the disabled look while the state is still being read.
        ASSERT_TRUE(eventually([&] {
            return driver.execute(
                       "const s = document.querySelector(arguments[0]); return !!s && !s.disabled "
                       "&& !s.classList.contains('on');",
                       nlohmann::json::array({login_item})) == true;
        })) << page_text(driver);
        check("settings-off");
        ASSERT_TRUE(driver.execute("document.querySelector(arguments[0]).click(); return true;",
                                   nlohmann::json::array({login_item})) == true);
        // After the click the switch may be disabled for a while; only enabled and on counts as
        // the state to measure.
        ASSERT_TRUE(eventually([&] {
            return driver.execute(
                       "const s = document.querySelector(arguments[0]); return !!s && !s.disabled "
                       "&& s.classList.contains('on');",
                       nlohmann::json::array({login_item})) == true;
        })) << page_text(driver);
        check("settings-on", true);
    }
}

namespace {

// Returns void because the ASSERT macros need that. A failed one leaves only this helper, not the
// test that called it.
void open_settings(WebDriver& driver) {
    ASSERT_TRUE(page_shows(driver, "Not connected"));
    ASSERT_TRUE(eventually([&] {
        return driver.execute("const g = document.querySelector('.shellhead .iconbtn'); if (!g) return false; g.click(); return true;") == true;
    }));
    // This text shows that the boot service has been read as off, so the caller's click on the
    // switch is a request to turn it on.
    ASSERT_TRUE(page_shows(driver, "The private network stays off after a restart until you connect.")) << page_text(driver);
}

bool click_automatic_connection(WebDriver& driver) {
    return eventually([&] {
        return driver.execute("const s = document.querySelector('[data-focus-key=\"settings:autostart\"]'); if (!s || s.disabled) return false; s.click(); return true;") == true;
    });
}

}  // namespace

TEST(AccountViews, AutomaticConnectionTurnsOnThroughTheElevatedCopy) {
    Session session;
    // The answer to the elevation prompt is arranged before the driver is built, so it is settled
    // before any click can ask for it.
    prepare_elevation(session, "approve");
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    open_settings(driver);
    ASSERT_TRUE(click_automatic_connection(driver));
    ASSERT_TRUE(page_shows(driver, "Changing automatic connection needs administrator access"));
    // Only this button starts the elevated run; the question before it is the page's own. The
    // expected vector carries the state directory, because the elevated copy has to work on this
    // session's state.
    ASSERT_TRUE(click_text(driver, ".overlay button", "Continue"));
    // The elevated copy ran the stand-in with this user's state; the switch follows the state
    // read back, and the wait for the background start begins.
    EXPECT_TRUE(ran(session, {"autostart", "on", "--state", session.standin_state().string()}));
    EXPECT_TRUE(page_shows(driver, "Waiting for your system to start Halvoran in the background…")) << page_text(driver);
    // Read once without polling, as the waiting text above already shows that the page has taken
    // over the new state.
    EXPECT_EQ(driver.execute("return document.querySelector('[data-focus-key=\"settings:autostart\"]').getAttribute('aria-checked');"), "true");
}

// The same path as the approved case up to Continue; only the prepared answer differs, so a
// difference in the outcome comes from the refusal.
TEST(AccountViews, AutomaticConnectionDeclinedChangesNothing) {
    Session session;
    prepare_elevation(session, "declined");
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    open_settings(driver);
    ASSERT_TRUE(click_automatic_connection(driver));
    ASSERT_TRUE(page_shows(driver, "Changing automatic connection needs administrator access"));
    ASSERT_TRUE(click_text(driver, ".overlay button", "Continue"));
    EXPECT_TRUE(page_shows(driver, "Administrator access was declined — nothing changed.")) << page_text(driver);
    EXPECT_EQ(driver.execute("return document.querySelector('[data-focus-key=\"settings:autostart\"]').getAttribute('aria-checked');"), "false");
    // Goes through the whole journal: the only autostart run allowed is the status query. The
    // second argument is read only when the first is autostart, which matters for runs that have
    // just one argument.
    for (const auto& run : journal(session))
        EXPECT_FALSE(run["args"][0] == "autostart" && run["args"][1] != "status") << run.dump();
}
