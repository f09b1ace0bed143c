// A running shell whose file an upgrade replaced: the package tool renames the new file over the
// old one, so the running process's own link reads "<path> (deleted)". Whatever the shell starts
// or writes down by its own path afterwards (the login item, the restart the page asks for, the
// elevated copy after the install check) names the path, which now holds the new file.
#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "integration/harness.h"
#include "integration/page_support.h"
#include "integration/webdriver.h"

using namespace halvoran::testing;
namespace fs = std::filesystem;

namespace {

// The processes whose running file the system names `link_text` (every process of the machine
// that this test may look at).
std::vector<pid_t> processes_running(const std::string& link_text) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name.front()))) continue;
        std::error_code unreadable;
        const auto link = fs::read_symlink(entry.path() / "exe", unreadable);
        if (!unreadable && link.string() == link_text) found.push_back(std::stoi(name));
    }
    return found;
}

// As dpkg unpacks a file: the new one is written beside the old and renamed over it.
void replace_as_the_package_tool_does(const fs::path& file, const fs::path& new_content) {
    const auto unpacked = fs::path(file.string() + ".dpkg-new");
    fs::copy_file(new_content, unpacked);
    fs::rename(unpacked, file);
}

}  // namespace

TEST(ReplacedShell, TheLoginItemTheRestartAndTheElevatedCopyNameThePathNotTheDeletedFile) {
    Session session;
    // An install of its own, which this test may replace: the shell and the program beside it.
    const auto install = session.root() / "install";
    fs::create_directories(install);
    const auto shell = install / "halvoran-desktop";
    fs::copy_file(HALVORAN_SHELL_PATH, shell);
    fs::copy_file(HALVORAN_STANDIN_PATH, install / "halvoran");
    prepare_elevation(session, "approve", install);

    WebDriver driver(session, {}, shell.string());
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(page_shows(driver, "Not connected")) << page_text(driver);
    replace_as_the_package_tool_does(shell, HALVORAN_SHELL_PATH);
    ASSERT_EQ(processes_running(shell.string() + " (deleted)").size(), 1u)
        << "the running shell's link should now name a deleted file";

    // The login item starts the file at the shell's path.
    ASSERT_TRUE(eventually([&] {
        return driver.execute(
                   "const g = document.querySelector('.shellhead .iconbtn'); if (!g) return false; "
                   "g.click(); return true;") == true;
    }));
    ASSERT_TRUE(page_shows(driver, "Launch Halvoran at login")) << page_text(driver);
    ASSERT_TRUE(eventually([&] {
        return driver.execute(
                   "const s = document.querySelector('[data-focus-key=\"settings:login-item\"]'); "
                   "if (!s || s.disabled) return false; s.click(); return true;") == true;
    }));
    const auto entry = session.root() / "config" / "autostart" / "com.halvoran.desktop.desktop";
    ASSERT_TRUE(eventually([&] { return fs::exists(entry); }));
    const auto text = read_text(entry);
    EXPECT_NE(text.find("\nExec=\"" + shell.string() + "\" --halvoran-background\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nTryExec=" + shell.string() + "\n"), std::string::npos) << text;
    EXPECT_TRUE(
        page_shows(driver, "Starts quietly in the system tray or menu bar after you sign in."))
        << page_text(driver);
    EXPECT_EQ(driver.execute_async(
                  INVOKE_SCRIPT,
                  nlohmann::json::array({"get_launch_at_login", nlohmann::json::object()})),
              (nlohmann::json{{"ok", true}, {"value", {{"enabled", true}}}}));

    // The install check resolves the shell's path, and the prompt starts the file there.
    const auto elevated = driver.execute_async(
        INVOKE_SCRIPT, nlohmann::json::array({"run_elevated", {{"args", {"connect"}}}}));
    EXPECT_EQ(elevated["value"]["status"], "ok") << elevated.dump();
    const auto prompts = read_jsonl(session.root() / "elevator.jsonl");
    EXPECT_EQ(prompts.size(), 1u);
    if (!prompts.empty()) {
        EXPECT_EQ(prompts[0]["program"], fs::canonical(shell).string());
    }

    // The restart the page asks for starts the new file, which becomes the session's shell.
    driver.execute(
        R"JS(window.__HALVORAN_IPC__.invoke("plugin:process|restart", {}); return null;)JS");
    auto starts = [&] {
        int count = 0;
        for (const auto& line : session.log_lines()) count += line["event"] == "shell_start";
        return count;
    };
    ASSERT_TRUE(eventually([&] { return starts() == 2; }, 30s))
        << read_text(session.log_dir() / "halvoran-shell.log");
    EXPECT_TRUE(eventually([&] { return processes_running(shell.string()).size() == 1; }));
    EXPECT_TRUE(session.wait_for_window("Halvoran"));
    EXPECT_EQ(session.run(shell.string(), {"--halvoran-maintenance-exit"}).code, 0);
    EXPECT_TRUE(eventually([&] { return processes_running(shell.string()).empty(); }));
}
