// The update check in the running shell: the web UI's own check at start and a check it asks for,
// against the build's four feeds. A test build's feeds are on hosts that cannot exist (".invalid"),
// so every feed fails the way an unreachable server does.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "integration/harness.h"
#include "integration/webdriver.h"
#include "tools/https_test_server.h"

using namespace halvoran::testing;
namespace fs = std::filesystem;

namespace {

constexpr const char* BACKUP_LINE = "desktop updater: candidate metadata failed; trying a backup";

size_t backup_lines(Session& session) {
    size_t count = 0;
    for (const auto& line : session.log_lines()) {
        if (line["event"] == "shell_error" && line["message"] == BACKUP_LINE) ++count;
    }
    return count;
}

TEST(ShellUpdateCheck, EveryFeedFailingLeavesOneLinePerFeedAndTheRejection) {
    Session session;
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    // The web UI checks silently once at start: four feeds, four lines.
    ASSERT_TRUE(eventually([&] { return backup_lines(session) >= 4; }, 60s)) << driver.output();
    // The page asks for that check beside its first status; the check waits until the home has
    // drawn the status, so it does not compete with the first paint.
    std::optional<size_t> drawn_at, first_feed_at;
    const auto lines = session.log_lines();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!drawn_at && lines[i]["event"] == "renderer_first_status_rendered") drawn_at = i;
        if (!first_feed_at && lines[i]["event"] == "shell_error" &&
            lines[i]["message"] == BACKUP_LINE)
            first_feed_at = i;
    }
    ASSERT_TRUE(drawn_at) << "the home never reported its first status";
    EXPECT_LT(*drawn_at, *first_feed_at) << "the update check ran while the home was being drawn";

    const auto reply = driver.execute_async(
        INVOKE_SCRIPT, nlohmann::json::array({"desktop_update_check", nlohmann::json::object()}));
    ASSERT_TRUE(reply.is_object()) << driver.output();
    EXPECT_EQ(reply["ok"], false) << reply.dump();
    EXPECT_EQ(reply.value("error", ""), "could not check any download server for updates");
    EXPECT_EQ(backup_lines(session), 8u);
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The shell of this session: the shell binary running with the session's home.
std::optional<std::string> shell_process(const Session& session) {
    std::error_code ec;
    const auto shell = fs::canonical(HALVORAN_SHELL_PATH, ec);
    const std::string home = "HOME=" + session.home().string();
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code no_link;
        if (fs::read_symlink(entry.path() / "exe", no_link) != shell) continue;
        const auto environ_text = read_text(entry.path() / "environ");
        if (environ_text.find('\0' + home + '\0') != std::string::npos ||
            environ_text.starts_with(home + '\0'))
            return name;
    }
    return std::nullopt;
}

TEST(ShellUpdateCheck, AnOfferReachesTheWebUiAndLeavesNoTlsLibraryInTheShell) {
    Session session;
    TestCertificates certs(session.root() / "certs");
    HttpsTestServer server(certs);
    server.route("/feed", [](const HttpRequest&, Connection& c) {
        respond(c, 200,
                R"({"version":"9.0.0","notes":"Faster","platforms":{"linux-x86_64":)"
                R"({"url":"https://127.0.0.1/p","signature":"c2ln"}}})",
                {"Content-Type: application/json"});
    });
    session.set_env("HALVORAN_TEST_UPDATE_CA_FILE", certs.ca_file().string());
    session.set_env("HALVORAN_TEST_UPDATE_FEEDS", server.url("/feed"));
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();

    const auto reply = driver.execute_async(
        INVOKE_SCRIPT, nlohmann::json::array({"desktop_update_check", nlohmann::json::object()}));
    ASSERT_TRUE(reply.is_object()) << driver.output();
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["value"],
              nlohmann::json::parse(R"({"version":"9.0.0","body":"Faster","date":null})"));
    EXPECT_EQ(backup_lines(session), 0u);

    // The checks (the web UI's own at start and this one) ran beside the shell: the TLS
    // libraries they load, which cannot be unloaded again, were never in the shell itself.
    const auto pid = shell_process(session);
    ASSERT_TRUE(pid) << "no shell process with this session's home";
    const auto maps = read_text(fs::path("/proc") / *pid / "maps");
    ASSERT_NE(maps.find("libgtk-3"), std::string::npos) << "not the shell's maps";
    for (const char* library : {"libcurl", "libssl", "libcrypto"})
        EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped in the shell";
}

}  // namespace
