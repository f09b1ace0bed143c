// What the real-shell tests of the web UI share: reading the page's text, the stand-in
// program's journal, and the test build's settings for an elevated action.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "integration/harness.h"
#include "integration/webdriver.h"

namespace halvoran::testing {

inline std::string page_text(WebDriver& driver) {
    auto text = driver.execute("return document.body ? document.body.innerText : '';");
    return text.is_string() ? text.get<std::string>() : "";
}

inline bool page_shows(WebDriver& driver, const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return eventually([&] { return page_text(driver).find(text) != std::string::npos; }, timeout);
}

// Clicks the home view's main button until `shown` is on the page. The view may redraw between
// finding the button and clicking it (the region control arrives after the first status), and a
// click on the button it replaced does nothing; each try waits `per_try` for the page to react.
inline bool click_main_button_until(WebDriver& driver, const std::string& shown,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(40),
                                    std::chrono::milliseconds per_try = std::chrono::seconds(8)) {
    return eventually(
        [&] {
            auto button = driver.find("button.connect-action");
            if (!button || !driver.click(*button)) return false;
            return page_shows(driver, shown, per_try);
        },
        timeout);
}

// The home view's main button's text, found afresh.
inline std::string main_button_text(WebDriver& driver) {
    auto button = driver.find("button.connect-action");
    return button ? driver.text(*button) : std::string();
}

// Presses keys as the keyboard would, to whatever has the focus: WebDriver key codes such as
// "\uE007" (Enter), "\uE00C" (Escape) and "\uE004" (Tab), or plain characters. A key given
// with `held` ("\uE008" Shift, "\uE009" Control) is pressed while that one is held down.
inline bool press_keys(WebDriver& driver, const std::vector<std::string>& keys, const std::string& held = "") {
    nlohmann::json actions = nlohmann::json::array();
    if (!held.empty()) actions.push_back({{"type", "keyDown"}, {"value", held}});
    for (const auto& key : keys) {
        actions.push_back({{"type", "keyDown"}, {"value", key}});
        actions.push_back({{"type", "keyUp"}, {"value", key}});
    }
    if (!held.empty()) actions.push_back({{"type", "keyUp"}, {"value", held}});
    auto reply = driver.command("POST", "/session/" + driver.session_id() + "/actions",
                                nlohmann::json{{"actions", {{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}}}});
    return reply.is_object() && reply["value"].is_null();
}

// Types keys into the shell's window as a keyboard does: X key events through XTEST, by xdotool
// key names ("Tab", "shift+Tab", "space", "Escape"). WebDriver's key actions cannot stand in
// for this: its Shift+Tab is a Tab with Shift held, while a keyboard's is ISO_Left_Tab.
inline bool type_keys(Session& session, const std::vector<std::string>& keys) {
    const auto windows = session.visible_windows("Halvoran");
    if (windows.size() != 1) return false;
    if (session.run("/usr/bin/xdotool", {"windowfocus", "--sync", windows.front()}).code != 0)
        return false;
    std::vector<std::string> args{"key", "--delay", "40"};
    args.insert(args.end(), keys.begin(), keys.end());
    return session.run("/usr/bin/xdotool", args).code == 0;
}

// One JSON value per line; lines that are not JSON (a run cut short) are skipped.
inline std::vector<nlohmann::json> read_jsonl(const std::filesystem::path& file) {
    std::vector<nlohmann::json> entries;
    std::istringstream lines(read_text(file));
    for (std::string line; std::getline(lines, line);) {
        auto parsed = nlohmann::json::parse(line, nullptr, false);
        if (!parsed.is_discarded()) entries.push_back(parsed);
    }
    return entries;
}

// Every run of the stand-in program in this session, oldest first.
inline std::vector<nlohmann::json> journal(Session& session) {
    return read_jsonl(session.standin_state() / "journal.jsonl");
}

// The test build's settings for an administrator action: the build directory stands in for the
// per-machine install, and the stand-in pkexec answers the prompt with `answer` ("approve" or
// "declined"), writing each prompt to <session>/elevator.jsonl. A test that runs a shell of its
// own names the folder it lies in.
inline void prepare_elevation(Session& session, const std::string& answer,
                              const std::filesystem::path& shell_dir =
                                  std::filesystem::path(HALVORAN_SHELL_PATH).parent_path()) {
    session.set_env("HALVORAN_TEST_INSTALL_ROOT", shell_dir.string());
    session.set_env("HALVORAN_TEST_INSTALL_OWNER", std::to_string(::geteuid()));
    session.set_env("HALVORAN_TEST_ELEVATOR", HALVORAN_STANDIN_ELEVATOR_PATH);
    // The build tree's own folders are checked; where the checkout sits is not under test.
    session.set_env("HALVORAN_TEST_INSTALL_CHAIN_TOP",
                    std::filesystem::canonical(shell_dir).string());
    session.set_env("HALVORAN_STANDIN_ELEVATOR_JOURNAL",
                    (session.root() / "elevator.jsonl").string());
    session.set_env("HALVORAN_STANDIN_ELEVATOR_ANSWER", answer);
}

}  // namespace halvoran::testing
