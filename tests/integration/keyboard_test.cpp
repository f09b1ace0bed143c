// The web UI in the real shell with the keyboard alone: opening and leaving pages puts the focus
// in the panel that is shown, and on every view, in both languages, Tab walks every control of
// that panel to the end and Shift+Tab walks back, each one on screen and drawing its focus
// outline, while the panel that slid away stays out of reach.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "integration/harness.h"
#include "integration/page_support.h"
#include "integration/ui_checks.h"
#include "integration/webdriver.h"

using namespace halvoran::testing;

namespace {

const std::string TAB = "\uE004";
const std::string ENTER = "\uE007";
const std::string ESCAPE = "\uE00C";
const std::string SHIFT = "\uE008";
const std::string CONTROL = "\uE009";

std::string focused_key(WebDriver& driver) {
    auto key = driver.execute(
        "const a = document.activeElement; return a && a !== document.body ? "
        "(a.getAttribute('data-focus-key') || a.tagName) : 'BODY';");
    return key.is_string() ? key.get<std::string>() : "<none>";
}

bool focus_in_shown_parts(WebDriver& driver) {
    return driver.execute(std::string(UI_CHECK_PRELUDE) +
                          "const a = document.activeElement; return !!a && a !== document.body && "
                          "shown_roots().some((r) => r.contains(a));") == true;
}

bool focus_on(WebDriver& driver, const std::string& key) {
    return driver.execute(
               "const b = document.querySelector(`[data-focus-key=\"${arguments[0]}\"]`); if (!b "
               "|| b.disabled) return false; b.focus(); return document.activeElement === b;",
               nlohmann::json::array({key})) == true;
}

// The slide between home and a page is over: one panel sits on screen (a slow machine can still
// be moving both when the page's controls already exist).
bool panel_settled(WebDriver& driver) {
    return driver.execute(
               "return [...document.querySelectorAll('.track > .panel')].some("
               "(p) => Math.abs(p.getBoundingClientRect().left) < 1);") == true;
}

bool shows(WebDriver& driver, const std::string& css) {
    return driver.execute("return !!document.querySelector(arguments[0]);",
                          nlohmann::json::array({css})) == true;
}

std::vector<std::string> names(const nlohmann::json& log) {
    std::vector<std::string> out;
    for (const auto& entry : log) {
        const auto name = entry["name"].get<std::string>();
        // A page that redraws a control while it has the focus gives the focus to its
        // replacement, which reports the same control again.
        if (out.empty() || out.back() != name) out.push_back(name);
    }
    return out;
}

std::vector<std::string> tab_stops(WebDriver& driver) {
    auto stops = driver.execute(tab_stops_script());
    return stops.is_array() ? stops.get<std::vector<std::string>>() : std::vector<std::string>{};
}

// From the first focus stop of what is shown, Tab to the last and Shift+Tab back to the first.
// A view that draws late data (a switch enabled once its state is read) can change its stops
// while it is walked; the walk is then taken again over the new stops, and only a walk over
// stops that held still is judged.
void walk(WebDriver& driver, const std::string& where) {
    for (int attempt = 1;; ++attempt) {
        const auto stops = tab_stops(driver);
        ASSERT_FALSE(stops.empty()) << where;
        ASSERT_EQ(driver.execute(std::string(UI_CHECK_PRELUDE) + R"JS(
            const roots = shown_roots();
            const first = [...document.querySelectorAll(FOCUSABLE)].find((n) => roots.some((r) => r.contains(n)) && tabbable(n));
            first.focus();
            return document.activeElement === first;
        )JS"),
                  true)
            << where;
        ASSERT_EQ(driver.execute(start_focus_log_script()), true);
        const std::vector<std::string> tabs(stops.size() - 1, TAB);
        ASSERT_TRUE(press_keys(driver, tabs));
        auto forward = driver.execute("return window.__halvoranFocusLog.splice(0);");
        ASSERT_TRUE(press_keys(driver, tabs, SHIFT));
        auto backward = driver.execute("return window.__halvoranFocusLog.splice(0);");
        if (tab_stops(driver) != stops && attempt < 5) continue;

        EXPECT_EQ(names(forward), std::vector<std::string>(stops.begin() + 1, stops.end()))
            << where << " (Tab)";
        EXPECT_EQ(names(backward), std::vector<std::string>(stops.rbegin() + 1, stops.rend()))
            << where << " (Shift+Tab)";
        for (const auto& log : {forward, backward})
            for (const auto& entry : log)
                EXPECT_TRUE(entry["problems"].empty()) << where << ": " << entry.dump();
        return;
    }
}

struct View {
    const char* id;
    const char* ready_css;
};

// What each view shows once it has drawn its data and settled.
const View VIEWS[] = {
    {"rules", ".addbox"},
    {"devices", ".listrow.device"},
    {"diagnostics", "[data-focus-key=\"diag:copy\"]:not(:disabled)"},
    {"feedback", ".feedback-input"},
    {"worker", ".ai-handoff"},
    {"settings", "[data-focus-key=\"settings:login-item\"]:not(:disabled)"},
    {"sharing", ".share-list > *"},
    {"login", "input[type=email]"},
};

}  // namespace

TEST(Keyboard, PagesOpenAndCloseWithTheFocusInTheShownPanel) {
    Session session;
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(page_shows(driver, "Not connected")) << page_text(driver);
    ASSERT_TRUE(click_main_button_until(driver, "Connected")) << page_text(driver);

    // Ctrl+, from the main button: Settings opens with the focus on its back button, and Enter
    // there never reaches the home view's Disconnect behind it.
    ASSERT_TRUE(eventually([&] { return focus_on(driver, "home:main"); }));
    ASSERT_TRUE(press_keys(driver, {","}, CONTROL));
    ASSERT_TRUE(eventually([&] { return shows(driver, "[data-focus-key=\"settings:language\"]"); }))
        << page_text(driver);
    ASSERT_TRUE(eventually([&] { return panel_settled(driver); }));
    EXPECT_EQ(focused_key(driver), "head:back");
    EXPECT_EQ(driver.execute("return document.querySelector('.homep').inert === true && "
                             "!document.querySelector('.track > .panel:not(.homep)').inert;"),
              true);
    ASSERT_TRUE(press_keys(driver, {TAB}));
    EXPECT_TRUE(focus_in_shown_parts(driver)) << focused_key(driver);
    // Escape goes home and the focus returns to the control that opened the page.
    ASSERT_TRUE(press_keys(driver, {ESCAPE}));
    ASSERT_TRUE(eventually([&] { return focused_key(driver) == "home:main"; }))
        << focused_key(driver);
    EXPECT_EQ(
        driver.execute("return !document.querySelector('.homep').inert && "
                       "document.querySelector('.track > .panel:not(.homep)').inert === true;"),
        true);
    std::this_thread::sleep_for(500ms);
    for (const auto& run : journal(session)) EXPECT_NE(run["args"][0], "disconnect") << run.dump();

    // Enter on the footer's Diagnostics link and on the Worker card, then back with Escape.
    for (const std::string opener : {"foot:diagnostics", "worker:open"}) {
        ASSERT_TRUE(eventually([&] { return focus_on(driver, opener); })) << opener;
        ASSERT_TRUE(press_keys(driver, {ENTER}));
        ASSERT_TRUE(eventually([&] {
            return driver.execute("return !!document.querySelector('.track.slid');") == true;
        }));
        EXPECT_EQ(focused_key(driver), "head:back") << opener;
        ASSERT_TRUE(press_keys(driver, {ESCAPE}));
        EXPECT_TRUE(eventually([&] { return focused_key(driver) == opener; }))
            << opener << ": " << focused_key(driver);
    }
}

TEST(Keyboard, EveryViewWalksForwardAndBackInBothLanguages) {
    Session session;
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(page_shows(driver, "Not connected")) << page_text(driver);
    for (const std::string language : {"en", "zh-CN"}) {
        auto set = driver.execute_async(
            INVOKE_SCRIPT,
            nlohmann::json::array({"set_language_preference",
                                   {{"preference", language}, {"systemLocale", "en-US"}}}));
        ASSERT_EQ(set["ok"], true) << set.dump();
        driver.refresh();
        ASSERT_TRUE(eventually([&] {
            return driver.execute(
                       "return !!document.querySelector('.homefoot') && "
                       "document.documentElement.lang;") == language;
        })) << page_text(driver);
        // The region control arrives with its own query after the first status: walk once it is drawn.
        ASSERT_TRUE(eventually([&] { return shows(driver, ".exit-control .seg button"); })) << page_text(driver);
        ASSERT_TRUE(eventually([&] { return panel_settled(driver); }));
        walk(driver, "home " + language);
        for (const auto& view : VIEWS) {
            const std::string where = std::string(view.id) + " " + language;
            driver.execute("window.__halvoranOpenView(arguments[0]);",
                           nlohmann::json::array({view.id}));
            ASSERT_TRUE(eventually([&] { return shows(driver, view.ready_css); }))
                << where << ": " << page_text(driver);
            ASSERT_TRUE(eventually([&] {
                return driver.execute("return !!document.querySelector('.track.slid');") == true;
            }));
            ASSERT_TRUE(eventually([&] { return panel_settled(driver); })) << where;
            EXPECT_TRUE(focus_in_shown_parts(driver)) << where << ": " << focused_key(driver);
            walk(driver, where);
        }
        driver.execute("window.__halvoranOpenView('home');");
        ASSERT_TRUE(eventually([&] {
            return driver.execute("return !document.querySelector('.track.slid');") == true;
        }));
    }
}

namespace {

void open(WebDriver& driver, const std::string& view, const std::string& ready_css) {
    driver.execute("window.__halvoranOpenView(arguments[0]);", nlohmann::json::array({view}));
    ASSERT_TRUE(eventually([&] { return shows(driver, ready_css); }))
        << view << ": " << page_text(driver);
}

// Puts the focus on the control and presses `key` there, as a keyboard user would.
void press_on(WebDriver& driver, const std::string& focus_key, const std::string& key = ENTER) {
    ASSERT_TRUE(eventually([&] { return focus_on(driver, focus_key); }))
        << focus_key << ": " << page_text(driver);
    ASSERT_TRUE(press_keys(driver, {key}));
}

bool ran_with(Session& session, const std::vector<std::string>& prefix) {
    return eventually([&] {
        for (const auto& run : journal(session)) {
            const auto args = run["args"].get<std::vector<std::string>>();
            if (args.size() >= prefix.size() &&
                std::equal(prefix.begin(), prefix.end(), args.begin()))
                return true;
        }
        return false;
    });
}

// The focus is back on `key` once the action is over (`done_css` shows it is).
void expect_focus_back(WebDriver& driver, const std::string& done_css, const std::string& key,
                       const std::string& what) {
    ASSERT_TRUE(eventually([&] { return shows(driver, done_css); }))
        << what << ": " << page_text(driver);
    EXPECT_TRUE(eventually([&] { return focused_key(driver) == key; }, 10s))
        << what << ": the focus is on " << focused_key(driver);
}

}  // namespace

TEST(Keyboard, BusyActionsGiveTheFocusBack) {
    Session session;
    std::filesystem::create_directories(session.standin_state());
    std::ofstream(session.standin_state() / "scenario.json") << R"({"rules":[
        {"args":["doctor","--report"],"fail":{"reason":"upload-refused","message":"the report service refused the upload"}},
        {"args":["doctor","--enhanced"],"fail":{"reason":"probe-failed","message":"the route probe failed"}},
        {"args":["feedback"],"fail":{"reason":"feedback-refused","message":"the feedback service is down"}},
        {"args":["login"],"fail":{"reason":"service-down","message":"the sign-in service is down"}}]})";
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(page_shows(driver, "Not connected")) << page_text(driver);

    open(driver, "rules", ".testbox input");
    driver.execute("document.querySelector('.testbox input').value = 'github.com';");
    press_on(driver, "rules:test");
    expect_focus_back(driver, ".test-result .result", "rules:test", "Rules Test");

    open(driver, "diagnostics", "[data-focus-key=\"diag:copy\"]:not(:disabled)");
    press_on(driver, "diag:copy");
    expect_focus_back(driver, "[data-focus-key=\"diag:copy\"]:not(:disabled)", "diag:copy",
                      "Copy report");
    press_on(driver, "diag:send");
    ASSERT_TRUE(eventually([&] { return shows(driver, ".overlay"); }));
    ASSERT_TRUE(press_keys(driver, {ENTER}));
    expect_focus_back(driver, ".diag-report-status .error", "diag:send", "failed Send diagnostics");
    press_on(driver, "diag:enhanced");
    ASSERT_TRUE(eventually([&] {
        return driver.execute("return document.activeElement.textContent;") ==
               "Start enhanced test";
    }));
    ASSERT_TRUE(press_keys(driver, {ENTER}));
    ASSERT_TRUE(eventually([&] { return shows(driver, ".overlay"); }));
    ASSERT_TRUE(press_keys(driver, {ENTER}));
    ASSERT_TRUE(eventually([&] { return shows(driver, ".enhanced-progress .error"); }))
        << page_text(driver);
    EXPECT_TRUE(eventually(
        [&] {
            return driver.execute("return document.activeElement.textContent;") ==
                   "Start enhanced test";
        },
        10s))
        << "failed enhanced test: the focus is on " << focused_key(driver);

    open(driver, "feedback", ".feedback-input");
    driver.execute(
        "const f = document.querySelector('.feedback-input'); f.value = 'slow'; "
        "f.dispatchEvent(new Event('input'));");
    press_on(driver, "feedback:send");
    expect_focus_back(driver, ".feedback-error .error", "feedback:send", "failed feedback send");

    auto added = driver.execute_async(
        INVOKE_SCRIPT,
        nlohmann::json::array(
            {"run_cli",
             {{"args",
               {"share", "add", "ssh", "--target", "127.0.0.1:22", "--worker", "wk-home", "--port",
                "2223", "--access", "private", "--expires", "persistent", "--json"}}}}));
    ASSERT_EQ(added["ok"], true) << added.dump();
    open(driver, "sharing", ".share-service");
    press_on(driver, "share:ssh:toggle");
    ASSERT_TRUE(ran_with(session, {"share", "pause", "ssh"}));
    expect_focus_back(driver, ".share-service", "share:ssh:toggle", "Pause");
    driver.execute("document.querySelector('.share-limits').open = true;");
    press_on(driver, "share:limits");
    ASSERT_TRUE(ran_with(session, {"share", "limits"}));
    expect_focus_back(driver, ".share-service", "share:limits", "Save limits");
    press_on(driver, "share:ssh:remove");
    // The removed port's box is gone: the focus goes to "Publish port".
    expect_focus_back(driver, ".share-list > .caption", "share:new", "Remove");

    open(driver, "login", "input[type=email]");
    press_on(driver,
             "login:email");  // Enter in the field sends the code; the field is disabled meanwhile
    expect_focus_back(driver, ".signin-page .error", "login:email", "failed Send code");
    press_on(driver, "login:have-code");
    ASSERT_TRUE(eventually([&] { return shows(driver, "input.codein"); }));
    driver.execute("document.querySelector('input.codein').value = '123456';");
    press_on(driver, "login:submit");
    ASSERT_TRUE(ran_with(session, {"login", "--email", "dev@halvoran.test", "--code"}));
    expect_focus_back(driver, ".signin-page .error", "login:submit", "failed Sign in");
    driver.execute("document.querySelector('.signin-page .error-slot').replaceChildren();");
    press_on(driver, "login:resend");
    expect_focus_back(driver, ".signin-page .error", "login:resend", "failed Resend");
    // The error closed from the keyboard hands the focus to the control before it.
    ASSERT_TRUE(
        driver.execute("const b = document.querySelector('.signin-page .error .notice-dismiss'); "
                       "b.focus(); return document.activeElement === b;") == true);
    ASSERT_TRUE(type_keys(session, {"Return"}));
    EXPECT_TRUE(eventually([&] { return !shows(driver, ".signin-page .error"); }));
    EXPECT_TRUE(eventually([&] { return focused_key(driver) == "login:resend"; }))
        << "closed error: the focus is on " << focused_key(driver);
    press_keys(driver, {ESCAPE});  // back home, which also restores the normal window frame

    open(driver, "settings", "[data-focus-key=\"settings:login-item\"]:not(:disabled)");
    driver.execute("document.querySelector('.settings-group details').open = true;");
    for (const std::string key :
         {"settings:plain_terminal", "settings:shell-proxy", "settings:login-item"}) {
        press_on(driver, key);
        // The switch shows the new state, usable again (after the login item, on the page drawn
        // anew).
        EXPECT_TRUE(eventually([&] { return focused_key(driver) == key; }, 20s))
            << key << ": the focus is on " << focused_key(driver);
    }
    EXPECT_TRUE(std::filesystem::exists(session.root() / "config" / "autostart" /
                                        "com.halvoran.desktop.desktop"));
    press_on(driver, "settings:sign-out");
    ASSERT_TRUE(eventually([&] { return shows(driver, ".overlay"); }));
    ASSERT_TRUE(press_keys(driver, {" "}));  // a danger dialog: Space presses the focused button
    ASSERT_TRUE(ran_with(session, {"logout"}));
    // Signed out, "Sign in" stands where "Sign out" was.
    expect_focus_back(driver, "[data-focus-key=\"settings:sign-in\"]", "settings:sign-in",
                      "Sign out");
}

namespace {

// Every focus change from now on, as whether it landed inside the open dialog.
const char* const DIALOG_FOCUS_LOG = R"JS(
    window.__halvoranDialogFocus = [];
    if (!window.__halvoranDialogFocusListening) {
        window.__halvoranDialogFocusListening = true;
        document.addEventListener('focusin', (event) => window.__halvoranDialogFocus.push(
            event.target instanceof Element && !!event.target.closest('.overlay .modal')), true);
    }
    return true;
)JS";

struct Dialog {
    const char* view;
    const char* ready_css;
    const char* opener;  // the focus key of the control that opens it
};

const Dialog DIALOGS[] = {
    {"settings", "[data-focus-key=\"settings:sign-out\"]", "settings:sign-out"},
    {"settings", "[data-focus-key=\"settings:remove\"]", "settings:remove"},
    {"devices", ".listrow.device", "devices:rename:dev-2b81c0"},
    {"devices", ".listrow.device", "devices:remove:dev-2b81c0"},
};

}  // namespace

// Real X key events, as a person types them: Tab and Shift+Tab (ISO_Left_Tab, which the engine
// names "Unidentified") cycle inside every kind of dialog and never reach the page behind it,
// and Space on a rule's remove button leaves the focus on the row that takes its place.
TEST(Keyboard, RealKeysStayInsideDialogsAndFollowARemovedRow) {
    Session session;
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(page_shows(driver, "Not connected")) << page_text(driver);

    for (const auto& dialog : DIALOGS) {
        open(driver, dialog.view, dialog.ready_css);
        ASSERT_TRUE(eventually([&] { return panel_settled(driver); }));
        ASSERT_TRUE(eventually([&] { return focus_on(driver, dialog.opener); })) << dialog.opener;
        ASSERT_TRUE(type_keys(session, {"Return"}));
        ASSERT_TRUE(eventually([&] { return shows(driver, ".overlay .modal"); })) << dialog.opener;
        ASSERT_EQ(driver.execute(DIALOG_FOCUS_LOG), true);
        std::vector<std::string> keys(16, "Tab");
        keys.insert(keys.end(), 16, "shift+Tab");
        ASSERT_TRUE(type_keys(session, keys));
        // Every dialog here has two or more controls: each press moves the focus once.
        EXPECT_TRUE(eventually([&] {
            return driver.execute("return window.__halvoranDialogFocus.length;") == 32;
        })) << dialog.opener
            << ": " << driver.execute("return window.__halvoranDialogFocus;").dump();
        EXPECT_EQ(driver.execute("return window.__halvoranDialogFocus.every((inside) => inside) && "
                                 "document.querySelectorAll('.overlay').length === 1 && "
                                 "!!document.activeElement.closest('.overlay .modal');"),
                  true)
            << dialog.opener << ": "
            << driver.execute("return window.__halvoranDialogFocus;").dump() << " "
            << focused_key(driver);
        ASSERT_TRUE(type_keys(session, {"Escape"}));
        ASSERT_TRUE(eventually([&] { return !shows(driver, ".overlay"); })) << dialog.opener;
        EXPECT_EQ(focused_key(driver), dialog.opener);
    }
    // Escape cancelled every one: nothing was signed out, removed or renamed.
    for (const auto& run : journal(session)) {
        const auto args = run["args"].get<std::vector<std::string>>();
        EXPECT_TRUE(args.empty() ||
                    (args[0] != "logout" && args[0] != "uninstall" &&
                     !(args[0] == "devices" && args.size() > 1 && args[1] != "--json")))
            << run.dump();
    }

    // The stand-in numbers its rules anew after a removal: the second rule becomes rule 1.
    open(driver, "rules", ".listrow.rule");
    ASSERT_TRUE(eventually([&] { return panel_settled(driver); }));
    ASSERT_TRUE(eventually([&] { return focus_on(driver, "rules:remove:1"); }));
    ASSERT_TRUE(type_keys(session, {"space"}));
    ASSERT_TRUE(eventually([&] {
        return page_text(driver).find("DOMAIN-SUFFIX,example.com") == std::string::npos;
    })) << page_text(driver);
    EXPECT_TRUE(eventually([&] {
        return driver.execute(
                   "const row = document.activeElement.closest('.listrow.rule'); "
                   "return !!row && row.textContent.includes('IP-CIDR,192.168.50.0/24');") == true;
    })) << focused_key(driver);
}

namespace {

bool overlay_open(WebDriver& driver) {
    return shows(driver, ".overlay .modal");
}

// Presses `keys` (xdotool names) on the focused `opener`, expects a dialog, answers it with
// `answer` and expects the focus on `back_on` once the dialog is gone.
void dialog_round(Session& session, WebDriver& driver, const std::string& opener,
                  const std::vector<std::string>& answer, const std::string& back_on,
                  const std::string& what) {
    ASSERT_TRUE(eventually([&] { return focus_on(driver, opener); }))
        << what << ": " << opener << " " << page_text(driver);
    ASSERT_TRUE(type_keys(session, {"Return"})) << what;
    ASSERT_TRUE(eventually([&] { return overlay_open(driver); }))
        << what << ": " << page_text(driver);
    ASSERT_TRUE(type_keys(session, answer)) << what;
    ASSERT_TRUE(eventually([&] { return !overlay_open(driver); })) << what;
    EXPECT_TRUE(eventually([&] { return focused_key(driver) == back_on; }, 10s))
        << what << ": the focus is on " << focused_key(driver);
}

}  // namespace

TEST(Keyboard, HomeDialogsAndRemovalsGiveTheFocusBack) {
    Session session;
    prepare_elevation(session, "approve");
    std::filesystem::create_directories(session.standin_state());
    std::ofstream(session.standin_state() / "scenario.json") << R"({
        "rules":[{"args":["connect"],"times":2,"fail":{"reason":"elevation-required","message":"connecting needs administrator access"}}],
        "merge":{"status":{"conditions":[
            {"code":"worker-unreachable","severity":"blocking","title":"Worker unreachable"},
            {"code":"config-refresh-delayed","severity":"blocking","title":"Policy refresh delayed"}]}}})";
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(page_shows(driver, "Not connected")) << page_text(driver);
    ASSERT_TRUE(eventually([&] { return shows(driver, ".exit-control .seg button"); }));

    // Connect learns that it needs administrator rights: the dialog opens after the main button
    // went busy, and gives the focus back to it whichever the answer.
    dialog_round(session, driver, "home:main", {"Escape"}, "home:main", "elevation, Escape");
    dialog_round(session, driver, "home:main", {"Return"}, "home:main", "elevation, Continue");
    ASSERT_TRUE(page_shows(driver, "Connected")) << page_text(driver);

    dialog_round(session, driver, "traffic:tun", {"Escape"}, "traffic:tun", "TUN, Escape");
    dialog_round(session, driver, "traffic:tun", {"Return"}, "traffic:tun", "TUN, Continue");
    ASSERT_TRUE(ran_with(session, {"network", "tun"}));

    // Collapsing a banner by keyboard: the banner that takes its place gets the focus, and once
    // none is left, the main button.
    const auto collapse_first = [&] {
        return driver.execute(
                   "const b = document.querySelector('.homep > .banner .notice-dismiss'); if (!b) "
                   "return false; b.focus(); return document.activeElement === b;") == true;
    };
    const auto focus_in_first_banner = [&] {
        return driver.execute(
                   "const a = document.activeElement; return !!a && a === "
                   "document.querySelector('.homep > .banner button');") == true;
    };
    ASSERT_TRUE(eventually(collapse_first));
    ASSERT_TRUE(type_keys(session, {"Return"}));
    EXPECT_TRUE(eventually([&] {
        return page_text(driver).find("Your Worker could not be checked right now") ==
                   std::string::npos &&
               focus_in_first_banner();
    })) << focused_key(driver);
    ASSERT_TRUE(eventually(collapse_first));
    ASSERT_TRUE(type_keys(session, {"Return"}));
    EXPECT_TRUE(eventually([&] { return !shows(driver, ".homep > .banner.danger"); }));
    EXPECT_TRUE(eventually([&] { return focused_key(driver) == "home:main"; }))
        << focused_key(driver);

    // A tunnel run by another install asks before Disconnect.
    {
        const auto next = session.standin_state() / "scenario.json.next";
        std::ofstream(next)
            << R"({"rules":[{"args":["disconnect"],"times":1,"fail":{"reason":"tunnel-busy","message":"the tunnel is busy"}}],
            "merge":{"status":{"tunnel_owner":"the command-line client"}}})";
        std::filesystem::rename(next, session.standin_state() / "scenario.json");
    }
    ASSERT_TRUE(page_shows(driver, "Run by the command-line client")) << page_text(driver);
    dialog_round(session, driver, "home:main", {"Escape"}, "home:main", "owner, Escape");
    dialog_round(session, driver, "home:main", {"Return"}, "home:main", "owner, Disconnect");
    // That Disconnect failed: its error box's Close gives the focus to the main button above it.
    ASSERT_TRUE(eventually([&] { return focus_on(driver, "error:connect:close"); }))
        << page_text(driver);
    ASSERT_TRUE(type_keys(session, {"Return"}));
    EXPECT_TRUE(eventually([&] { return !shows(driver, ".homep .errorbox"); }));
    EXPECT_TRUE(eventually([&] { return focused_key(driver) == "home:main"; }))
        << focused_key(driver);
}

// The dialogs of Settings and Diagnostics, answered every way by real keys: the focus goes back
// to the control that opened each one, or, where the answer removed that control, to the one in
// its place.
TEST(Keyboard, PageDialogsGiveTheFocusBack) {
    Session session;
    prepare_elevation(session, "approve");
    std::filesystem::create_directories(session.standin_state());
    std::ofstream(session.standin_state() / "standin-state.json")
        << R"({"tunnel_owner": "the command-line client"})";
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(page_shows(driver, "Not connected")) << page_text(driver);

    // The first-close notice, opened by Ctrl+W from the main button and cancelled.
    ASSERT_TRUE(eventually([&] { return focus_on(driver, "home:main"); }));
    ASSERT_TRUE(type_keys(session, {"ctrl+w"}));
    ASSERT_TRUE(eventually([&] { return overlay_open(driver); })) << page_text(driver);
    ASSERT_TRUE(type_keys(session, {"Escape"}));
    ASSERT_TRUE(eventually([&] { return !overlay_open(driver); }));
    EXPECT_TRUE(eventually([&] { return focused_key(driver) == "home:main"; }, 10s))
        << "close notice: the focus is on " << focused_key(driver);

    open(driver, "diagnostics", "[data-focus-key=\"diag:send\"]:not(:disabled)");
    dialog_round(session, driver, "diag:send", {"Escape"}, "diag:send", "send diagnostics");
    ASSERT_TRUE(eventually([&] { return focus_on(driver, "diag:enhanced"); }));
    ASSERT_TRUE(type_keys(session, {"Return"}));
    ASSERT_TRUE(eventually([&] { return focused_key(driver) == "diag:enhanced-start"; }))
        << focused_key(driver);
    dialog_round(session, driver, "diag:enhanced-start", {"Escape"}, "diag:enhanced-start",
                 "enhanced test");

    // Moving the tunnel here asks twice; declined at either, the focus is back on the remedy.
    const std::string remedy = "diag:remedy:REMEDY_TAKEOVER_TUNNEL";
    open(driver, "diagnostics", "[data-focus-key=\"" + remedy + "\"]");
    dialog_round(session, driver, remedy, {"Escape"}, remedy, "takeover, Escape");
    dialog_round(session, driver, remedy, {"Return", "Escape"}, remedy, "takeover, admin Escape");
    // Taken over, the checks run again without the remedy.
    ASSERT_TRUE(eventually([&] { return focus_on(driver, remedy); }));
    ASSERT_TRUE(type_keys(session, {"Return", "Return", "Return"}));
    ASSERT_TRUE(ran_with(session, {"connect", "--restart"}));
    ASSERT_TRUE(eventually([&] { return !shows(driver, "[data-focus-key=\"" + remedy + "\"]"); }));
    EXPECT_TRUE(eventually([&] { return focused_key(driver) == "diag:run"; }, 10s))
        << "takeover: the focus is on " << focused_key(driver);
    const auto standin = std::filesystem::path(HALVORAN_SHELL_PATH).parent_path() / "halvoran";
    ASSERT_EQ(session.run(standin.string(), {"disconnect"}).code, 0);

    open(driver, "settings", "[data-focus-key=\"settings:autostart\"]:not(:disabled)");
    dialog_round(session, driver, "settings:autostart", {"Escape"}, "settings:autostart",
                 "automatic connection, Escape");
    // Turned on, the switch stays busy until the system has started the tunnel in the background.
    ASSERT_TRUE(eventually([&] { return focus_on(driver, "settings:autostart"); }));
    ASSERT_TRUE(type_keys(session, {"Return"}));
    ASSERT_TRUE(eventually([&] { return overlay_open(driver); }));
    ASSERT_TRUE(type_keys(session, {"Return"}));
    ASSERT_TRUE(ran_with(session, {"autostart", "on"}));
    ASSERT_TRUE(page_shows(driver, "Waiting for your system to start Halvoran in the background…"));
    ASSERT_EQ(session.run(standin.string(), {"connect"}).code, 0);
    ASSERT_TRUE(page_shows(driver, "Automatic connection is ready")) << page_text(driver);
    EXPECT_TRUE(eventually([&] { return focused_key(driver) == "settings:autostart"; }, 10s))
        << "automatic connection, Continue: the focus is on " << focused_key(driver);

    // Account deletion: declined at the first dialog, then at the code, then a wrong code, then
    // done. Its confirm buttons are danger buttons: Space presses them, Enter does not.
    const std::string link = "settings:delete-account";
    dialog_round(session, driver, link, {"Escape"}, link, "deletion, Escape");
    const auto to_code_dialog = [&](const std::string& what) {
        ASSERT_TRUE(eventually([&] { return focus_on(driver, link); })) << what;
        ASSERT_TRUE(type_keys(session, {"Return"}));
        ASSERT_TRUE(eventually([&] { return overlay_open(driver); })) << what;
        ASSERT_TRUE(type_keys(session, {"space"}));
        ASSERT_TRUE(eventually([&] { return shows(driver, ".overlay input.modal-confirm"); }))
            << what << ": " << page_text(driver);
    };
    to_code_dialog("deletion, code Escape");
    ASSERT_TRUE(type_keys(session, {"Escape"}));
    ASSERT_TRUE(eventually([&] { return !overlay_open(driver); }));
    EXPECT_TRUE(eventually([&] { return focused_key(driver) == link; }, 10s))
        << "deletion, code Escape: the focus is on " << focused_key(driver);

    to_code_dialog("deletion, wrong code");
    ASSERT_TRUE(type_keys(session, {"0", "0", "0", "0", "0", "0", "Tab", "Tab", "space"}));
    ASSERT_TRUE(page_shows(driver, "That deletion code is wrong")) << page_text(driver);
    EXPECT_TRUE(eventually([&] { return focused_key(driver) == link; }, 10s))
        << "deletion, wrong code: the focus is on " << focused_key(driver);

    to_code_dialog("deletion, done");
    ASSERT_TRUE(type_keys(session, {"1", "2", "3", "4", "5", "6", "Tab", "Tab", "space"}));
    ASSERT_TRUE(page_shows(driver, "Account deleted")) << page_text(driver);
    ASSERT_TRUE(type_keys(session, {"Return"}));
    // Signed out, the account row's "Sign in" stands where the deleted account was.
    EXPECT_TRUE(eventually([&] { return focused_key(driver) == "settings:sign-in"; }, 10s))
        << "deletion, done: the focus is on " << focused_key(driver);
}

namespace {

// The Settings page as it stands: its language, whether the Terminal tools section is open,
// where the focus is, how far it is scrolled, and whether the drop-down is still the node it was
// when `mark` ran (a page drawn again has new nodes).
nlohmann::json settings_state(WebDriver& driver, bool mark = false) {
    return driver.execute(R"JS(
        const select = document.querySelector(".language-select");
        const body = select?.closest(".pagebody");
        if (arguments[0]) window.__languageSelect = select;
        return {
            lang: document.documentElement.lang,
            label: select?.closest(".listrow")?.querySelector(".label")?.textContent ?? "",
            open: !!body?.querySelector("details")?.open,
            focus: document.activeElement?.getAttribute("data-focus-key") ?? "",
            scroll: body ? Math.round(body.scrollTop) : -1,
            scroll_max: body ? Math.round(body.scrollHeight - body.clientHeight) : -1,
            same: !!select && window.__languageSelect === select,
        };
    )JS",
                          nlohmann::json::array({mark}));
}

}  // namespace

// Down on the closed language drop-down takes the next language at once; the page keeps its open
// section, scroll and focus. Then every text follows: the home's main button after a sign-out
// from the command line, and the sign-in field's own message for an address it refuses.
TEST(Keyboard, TheLanguageDropDownChangesThePageInPlaceAndEveryTextFollows) {
    Session session;
    std::filesystem::create_directories(session.config_dir());
    std::ofstream(session.config_dir() / "desktop-preferences.json")
        << R"({"language":"en","effective_locale":"en"})";
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(page_shows(driver, "Not connected")) << page_text(driver);

    open(driver, "settings", "[data-focus-key=\"settings:language\"]");
    ASSERT_TRUE(eventually([&] { return panel_settled(driver); }));
    ASSERT_TRUE(driver.execute(R"JS(
        const select = document.querySelector(".language-select");
        select.closest(".pagebody").querySelector("details").open = true;
        const body = select.closest(".pagebody");
        body.scrollTop += select.getBoundingClientRect().top - body.getBoundingClientRect().top - 24;
        select.focus();
        return document.activeElement === select;
    )JS") == true);
    const auto before = settings_state(driver, true);
    ASSERT_EQ(before["label"], "Language") << before.dump();
    ASSERT_TRUE(before["open"] == true && before["scroll"].get<int>() > 0) << before.dump();

    ASSERT_TRUE(type_keys(session, {"Down"}));
    ASSERT_TRUE(eventually([&] { return settings_state(driver)["label"] == "语言"; }))
        << settings_state(driver).dump();
    const auto after = settings_state(driver);
    EXPECT_EQ(after["lang"], "zh-CN");
    EXPECT_TRUE(after["open"] == true && after["same"] == true) << after.dump();
    EXPECT_EQ(after["focus"], "settings:language") << after.dump();
    EXPECT_EQ(after["scroll"].get<int>(),
              std::min(before["scroll"].get<int>(), after["scroll_max"].get<int>()))
        << before.dump() << " " << after.dump();
    // Up and Down again in a row: the last choice wins, still in place.
    ASSERT_TRUE(type_keys(session, {"Up", "Down"}));
    ASSERT_TRUE(eventually([&] {
        return read_text(session.config_dir() / "desktop-preferences.json").find("\"zh-CN\"") !=
                   std::string::npos &&
               settings_state(driver)["label"] == "语言";
    }));
    std::this_thread::sleep_for(300ms);
    const auto settled = settings_state(driver);
    EXPECT_TRUE(settled["lang"] == "zh-CN" && settled["open"] == true && settled["same"] == true &&
                settled["focus"] == "settings:language")
        << settled.dump();

    // Signed out from the command line, the home's main button reads in the new language.
    driver.execute("window.__halvoranOpenView('home');");
    ASSERT_TRUE(page_shows(driver, "未连接")) << page_text(driver);
    const auto standin = std::filesystem::path(HALVORAN_SHELL_PATH).parent_path() / "halvoran";
    ASSERT_EQ(session.run(standin.string(), {"logout"}).code, 0);
    ASSERT_TRUE(page_shows(driver, "登录后即可连接")) << page_text(driver);
    EXPECT_TRUE(eventually([&] {
        return driver.execute("return document.querySelector('button.signin')?.textContent;") ==
               "登录";
    })) << driver.execute("return document.querySelector('button.signin')?.textContent;").dump();

    // The sign-in field refuses an address in the page's words, not in the engine's bubble.
    ASSERT_TRUE(eventually([&] {
        return driver.execute(
                   "const b = document.querySelector('button.signin'); if (!b) return false; "
                   "b.click(); return true;") == true;
    }));
    ASSERT_TRUE(eventually([&] { return focus_on(driver, "login:email"); })) << page_text(driver);
    ASSERT_TRUE(driver.execute("document.querySelector('input[type=email]').value = "
                               "'ada.example.com'; return true;") == true);
    ASSERT_TRUE(type_keys(session, {"Return"}));
    EXPECT_TRUE(eventually([&] {
        return driver.execute("return document.querySelector('.field-error')?.textContent;") ==
               "请输入有效的邮箱地址，例如 name@example.com。";
    })) << page_text(driver);
    EXPECT_EQ(focused_key(driver), "login:email");
    EXPECT_EQ(layout_faults(driver), "");
    EXPECT_TRUE(session.screenshot(screenshot_path("sign-in-field-message-zh-CN-light.png")));
    for (const auto& run : journal(session)) EXPECT_NE(run["args"][0], "login") << run.dump();
}
