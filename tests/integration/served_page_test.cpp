// The embedded web UI as the real web view gets it: the policy header, the script hash, the
// per-load style nonce, refused inline scripts, the first frame's themes, and which page and
// window may reach native commands.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "integration/harness.h"
#include "integration/webdriver.h"

using namespace halvoran::testing;

namespace {


const char* INSPECT_PAGE = R"JS(
const done = arguments[arguments.length - 1];
(async () => {
  const page = await fetch(location.href);
  const policy = page.headers.get("content-security-policy");
  const src = document.querySelector("script[type=module]").getAttribute("src");
  const body = await (await fetch(src)).arrayBuffer();
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", body));
  let binary = "";
  digest.forEach((b) => { binary += String.fromCharCode(b); });
  const sheet = document.querySelector("link[rel=stylesheet]");
  const css = await fetch(sheet.getAttribute("href"));
  return {
    policy,
    scriptType: (await fetch(src)).headers.get("content-type"),
    styleType: css.headers.get("content-type"),
    styleRules: Array.from(document.styleSheets).filter((s) => s.href).map((s) => s.cssRules.length),
    hash: btoa(binary),
    nonce: document.querySelector("style").nonce,
    styles: document.querySelectorAll("style").length,
    inlineScripts: document.querySelectorAll("script:not([src])").length,
  };
})().then(done, (e) => done({ error: String(e) }));
)JS";

// Waits until the page has painted a couple of frames, then lets the compositor catch up.
void wait_for_served_paint(WebDriver& driver) {
    driver.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 300)));
    )JS");
    std::this_thread::sleep_for(700ms);
}

}  // namespace

TEST(ServedPage, PolicyHashAndPerLoadNonce) {
    Session session;
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(eventually([&] { return driver.url() == PAGE; })) << driver.url();

    auto first = driver.execute_async(INSPECT_PAGE);
    ASSERT_TRUE(first.is_object() && !first.contains("error")) << first.dump();
    const auto policy = first["policy"].get<std::string>();
    EXPECT_TRUE(policy.starts_with("default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-")) << policy;
    EXPECT_NE(policy.find("script-src 'self' 'sha256-" + first["hash"].get<std::string>() + "'"),
              std::string::npos)
        << policy;
    EXPECT_EQ(first["styles"], 1);
    EXPECT_EQ(first["scriptType"], "text/javascript; charset=utf-8");
    EXPECT_EQ(first["styleType"], "text/css; charset=utf-8");
    ASSERT_EQ(first["styleRules"].size(), 1u);
    EXPECT_GT(first["styleRules"][0].get<int>(), 0);  // the style sheet applies
    EXPECT_EQ(first["inlineScripts"], 0);
    const auto nonce = first["nonce"].get<std::string>();
    EXPECT_GE(nonce.size(), 16u);
    EXPECT_EQ(nonce.find("HALVORAN"), std::string::npos);

    driver.refresh();
    ASSERT_TRUE(eventually([&] { return driver.url() == PAGE; }));
    auto second = driver.execute_async(INSPECT_PAGE);
    ASSERT_TRUE(second.is_object() && !second.contains("error")) << second.dump();
    EXPECT_NE(second["nonce"].get<std::string>(), nonce);

    // The nonce'd inline style applies; an inline script added to the page does not run.
    auto probe = driver.execute(R"JS(
        window.__inlineRan = false;
        const s = document.createElement("script");
        s.textContent = "window.__inlineRan = true";
        document.head.appendChild(s);
        return [window.__inlineRan,
                getComputedStyle(document.documentElement).getPropertyValue("--startup-bg").trim()];
    )JS");
    ASSERT_TRUE(probe.is_array()) << probe.dump();
    EXPECT_EQ(probe[0], false);
    EXPECT_EQ(probe[1], "#f7f7f9");
    wait_for_served_paint(driver);
    EXPECT_TRUE(session.screenshot(screenshot_path("first-frame-light.png")));
}

TEST(ServedPage, DarkThemeShowsTheDarkFirstFrame) {
    Session session;
    session.set_env("GTK_THEME", "Adwaita:dark");
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(eventually([&] { return driver.url() == PAGE; }));
    auto probe = driver.execute(R"JS(
        return [matchMedia("(prefers-color-scheme: dark)").matches,
                getComputedStyle(document.documentElement).getPropertyValue("--startup-bg").trim()];
    )JS");
    ASSERT_TRUE(probe.is_array()) << probe.dump();
    EXPECT_EQ(probe[0], true);
    EXPECT_EQ(probe[1], "#2c2c30");
    wait_for_served_paint(driver);
    EXPECT_TRUE(session.screenshot(screenshot_path("first-frame-dark.png")));
}

TEST(ServedPage, OnlyTheAppPageReachesGrantedCommands) {
    Session session;
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(eventually([&] { return driver.url() == PAGE; }));

    struct Case {
        const char* command;
        bool ok;
    };
    const Case cases[] = {
        {"plugin:app|version", true},
        {"plugin:event|listen", true},
        {"plugin:window|set_size", false},     // not in the grant
        {"plugin:window|hide", false},
        {"plugin:process|exit", false},
        {"plugin:autostart|enable", false},
        {"no_such_command", false},
    };
    for (const auto& c : cases) {
        auto reply = driver.execute_async(INVOKE_SCRIPT, nlohmann::json::array({c.command, {{"event", "shell-presented"}}}));
        ASSERT_TRUE(reply.is_object()) << c.command << " " << reply.dump();
        EXPECT_EQ(reply["ok"], c.ok) << c.command << " " << reply.dump();
    }
    auto version = driver.execute_async(INVOKE_SCRIPT, nlohmann::json::array({"plugin:app|version", nlohmann::json::object()}));
    EXPECT_EQ(version["value"], "0.2.193");

    // The page cannot leave the app origin, and a new-window request opens no web view.
    driver.execute(R"JS(window.open("https://example.invalid/", "_blank"); return null;)JS");
    driver.execute(R"JS(location.href = "https://example.invalid/"; return null;)JS");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(driver.url(), PAGE);
    EXPECT_EQ(session.visible_windows("Halvoran").size(), 1u);
}

TEST(ServedPage, ReducedMotionStopsTheShimmer) {
    Session session;
    const auto gtk_dir = session.root() / "config" / "gtk-3.0";
    std::filesystem::create_directories(gtk_dir);
    std::ofstream(gtk_dir / "settings.ini") << "[Settings]\ngtk-enable-animations=false\n";
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(eventually([&] { return driver.url() == PAGE; }));
    auto probe = driver.execute(R"JS(
        // The script may have replaced the first frame already; its rules stay in the page.
        const row = document.createElement("div");
        row.className = "startup-row";
        document.body.appendChild(row);
        const name = getComputedStyle(row).animationName;
        row.remove();
        return [matchMedia("(prefers-reduced-motion: reduce)").matches, name];
    )JS");
    ASSERT_TRUE(probe.is_array()) << probe.dump();
    EXPECT_EQ(probe[0], true);
    EXPECT_EQ(probe[1], "none");
}

// The page's font lists start with the face the window found for the desktop's interface font:
// the font itself when it is installed, else the face fontconfig draws in its place.
TEST(ServedPage, FontListsStartWithTheDesktopsInterfaceFace) {
    struct Case {
        const char* font;
        bool installed;
    } cases[] = {{"DejaVu Serif 11", true}, {"Halvoran Missing Face 11", false}};
    for (const auto& c : cases) {
        Session session;
        const auto gtk_dir = session.root() / "config" / "gtk-3.0";
        std::filesystem::create_directories(gtk_dir);
        std::ofstream(gtk_dir / "settings.ini") << "[Settings]\ngtk-font-name=" << c.font << "\n";
        WebDriver driver(session);
        ASSERT_TRUE(driver.ok()) << driver.error();
        ASSERT_TRUE(eventually([&] { return driver.url() == PAGE; }));
        nlohmann::json probe;
        // The Linux font lists apply once the page's script has marked the platform (the
        // "plat-linux" class, from the user agent, when the script starts); until then the body
        // has the lists of the other systems, and a busy machine can be asked in between.
        ASSERT_TRUE(eventually([&] {
            probe = driver.execute(R"JS(
                const face = getComputedStyle(document.documentElement).getPropertyValue("--halvoran-system-face").trim();
                return [face, getComputedStyle(document.body).fontFamily,
                        document.documentElement.classList.contains("plat-linux")];
            )JS");
            return probe.is_array() && !probe[0].get<std::string>().empty() &&
                   probe[2] == true &&
                   probe[1].get<std::string>().find("Noto Sans CJK SC") != std::string::npos;
        })) << c.font << " " << probe.dump();
        const auto face = probe[0].get<std::string>();
        const auto family = probe[1].get<std::string>();
        if (c.installed) {
            EXPECT_EQ(face, "system-ui") << c.font;
            EXPECT_TRUE(family.starts_with("system-ui,")) << family;
        } else {
            // A quoted family that is installed here, first in the application frame's list.
            ASSERT_TRUE(face.size() > 2 && face.front() == '"' && face.back() == '"') << face;
            const auto name = face.substr(1, face.size() - 2);
            auto listed = session.run("/usr/bin/fc-list", {":family=" + name, "family"});
            EXPECT_FALSE(listed.out.empty()) << name;
            EXPECT_TRUE(family.starts_with(face + ",")) << family;
        }
    }
}

TEST(ServedPage, ChannelMessagesArriveInOrderAndListenersCanStop) {
    Session session;
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(eventually([&] { return driver.url() == PAGE; }));
    // Messages carry their index; the page delivers them in that order whatever order they land in.
    auto order = driver.execute(R"JS(
        const ipc = window.__HALVORAN_IPC__;
        const seen = [];
        const ref = ipc.channel((m) => seen.push(m));
        const id = ref.__halvoranChannel;
        ipc.__deliver(id, 2, "c");
        ipc.__deliver(id, 0, "a");
        ipc.__deliver(id, 1, "b");
        ipc.__deliver(id, 3, "d");
        return [typeof id, seen];
    )JS");
    EXPECT_EQ(order, nlohmann::json::parse(R"(["number", ["a", "b", "c", "d"]])"));

    auto heard = driver.execute_async(R"JS(
        const done = arguments[0];
        const ipc = window.__HALVORAN_IPC__;
        const got = [];
        ipc.listen("probe-event", (p) => got.push(p)).then((unlisten) => {
          ipc.__emit("probe-event", 1);
          unlisten();
          ipc.__emit("probe-event", 2);
          done(got);
        }, (e) => done(String(e)));
    )JS");
    EXPECT_EQ(heard, nlohmann::json::array({1}));
}
