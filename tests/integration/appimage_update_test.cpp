// A whole update of an AppImage in the real shell: the install command downloads a signed
// package from a loopback HTTPS feed, replaces the file named by $APPIMAGE with it and ends with
// 0; the new image starts, takes the window hand-off (the window comes back where it was) and
// its web UI finishes the tunnel hand-off through the command-line program.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>

#include <fmt/format.h>

#include "integration/harness.h"
#include "integration/webdriver.h"
#include "tools/https_test_server.h"

using namespace halvoran::testing;

namespace {

constexpr const char* TITLE = "Halvoran";

void write_file(const std::filesystem::path& path, const std::string& text,
                bool executable = false) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    if (executable) ::chmod(path.c_str(), 0755);
}

std::string base64(const std::string& bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}

bool journal_has(Session& session, const std::vector<std::string>& prefix) {
    std::ifstream journal(session.standin_state() / "journal.jsonl");
    for (std::string line; std::getline(journal, line);) {
        auto entry = nlohmann::json::parse(line, nullptr, false);
        if (!entry.is_object() || !entry["args"].is_array() || entry["args"].size() < prefix.size())
            continue;
        bool match = true;
        for (size_t i = 0; i < prefix.size(); ++i) match = match && entry["args"][i] == prefix[i];
        if (match) return true;
    }
    return false;
}

std::optional<std::array<int, 4>> main_geometry(Session& session) {
    auto ids = session.visible_windows(TITLE);
    if (ids.size() != 1) return std::nullopt;
    return session.window_geometry(ids.front());
}

}  // namespace

TEST(AppImageUpdate, TheNewImageStartsWhereTheOldWindowWasAndFinishesTheTunnelHandoff) {
#ifndef HALVORAN_TEST_UPDATE_CA
    GTEST_SKIP() << "needs a build with HALVORAN_TEST_UPDATE_CA (the test's feeds and certificate authority)";
#endif
    Session session;
    const auto root = session.root();

    // Signed in and connected before the update.
    ASSERT_EQ(session.run(HALVORAN_STANDIN_PATH, {"connect", "--json"}).code, 0);

    // The image the shell runs as, and the package that replaces it: a small image that records
    // its start and runs the shell of this build, no longer driven by the test's WebDriver.
    const auto image = root / "Applications" / "Halvoran-x86_64.AppImage";
    write_file(image, "#!/bin/sh\nexit 3\n", true);
    const std::string package = fmt::format(
        "#!/bin/sh\nunset WEBKIT_INSPECTOR_SERVER HALVORAN_TEST_UPDATE_RUNNING_VERSION\n"
        "echo started >> '{}'\nexec '{}' \"$@\"\n",
        (root / "new-image-started").string(), HALVORAN_SHELL_PATH);
    write_file(root / "package", package);
    const auto key = std::filesystem::path(HALVORAN_TEST_FIXTURES) / "updater" / "dev-updater.key";
    ASSERT_EQ(
        session
            .run("/usr/bin/minisign", {"-S", "-s", key.string(), "-m", (root / "package").string(),
                                       "-x", (root / "package.minisig").string()})
            .code,
        0);
    const std::string signature = base64(read_text(root / "package.minisig"));

    TestCertificates certs(root / "certs");
    HttpsTestServer server(certs);
    server.route("/feed", [&](const HttpRequest&, Connection& c) {
        nlohmann::json feed{{"version", "0.2.193"},
                            {"platforms",
                             {{"linux-x86_64-appimage",
                               {{"url", server.url("/package")}, {"signature", signature}}}}}};
        respond(c, 200, feed.dump(), {"Content-Type: application/json"});
    });
    server.route("/package", [&](const HttpRequest&, Connection& c) { respond(c, 200, package); });
    server.route("/down", [](const HttpRequest&, Connection& c) { respond(c, 503, "down"); });

    session.set_env("APPIMAGE", image.string());
    session.set_env("HALVORAN_TEST_UPDATE_CA_FILE", certs.ca_file().string());
    session.set_env("HALVORAN_TEST_UPDATE_FEEDS",
                    fmt::format("{} {} {} {}", server.url("/down"), server.url("/feed"),
                                server.url("/down"), server.url("/down")));
    // The running shell takes itself for the release before, so its own version is the update.
    session.set_env("HALVORAN_TEST_UPDATE_RUNNING_VERSION", "0.2.192");

    // After the restart the tunnel still runs the old version until the hand-off has run.
    write_file(session.standin_state() / "scenario.json",
               R"({"merge":{"status":{"tunnel_version":"0.9.3+standin.0"}}})");

    // The shell that is updated runs under a wrapper that keeps its exit code.
    const auto exit_code_file = root / "old-shell-exit-code";
    const auto wrapper = root / "run-old-shell";
    write_file(wrapper,
               fmt::format("#!/bin/sh\n'{}' \"$@\"\necho $? > '{}'\n", HALVORAN_SHELL_PATH,
                           exit_code_file.string()),
               true);
    {
        WebDriver driver(session, {}, wrapper.string());
        ASSERT_TRUE(driver.ok()) << driver.error() << driver.output();
        ASSERT_TRUE(session.wait_for_window(TITLE));
        auto ids = session.visible_windows(TITLE);
        ASSERT_EQ(ids.size(), 1u);
        session.run("/usr/bin/xdotool", {"windowmove", ids.front(), "480", "96"});
        ASSERT_TRUE(eventually(
            [&] {
                auto g = main_geometry(session);
                return g && (*g)[0] == 480 && (*g)[1] == 96;
            },
            30s));

        driver.execute(R"JS(
          const ipc = window.__HALVORAN_IPC__;
          ipc.invoke("desktop_update_install",
                     {version: "0.2.193", restoreTunnel: true, onProgress: ipc.channel(() => {})});
          return null;)JS");

        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(exit_code_file); }, 60s))
            << driver.output();
    }
    EXPECT_EQ(read_text(exit_code_file), "0\n");
    EXPECT_EQ(read_text(image), package);
    EXPECT_TRUE(
        session.wait_for_log_line("window_update_handoff_written",
                                  "post-update window intent=shown focused=true target=0.2.193"));
    EXPECT_TRUE(session.wait_for_log_line(
        "authorization_requested",
        "authorization boundary origin=update-install target=0.2.193 restore_tunnel=true"));

    // The new image has started and its set-up took the window hand-off.
    ASSERT_TRUE(
        eventually([&] { return std::filesystem::exists(root / "new-image-started"); }, 30s));
    ASSERT_TRUE(session.wait_for_log_line(
        "window_update_handoff_consumed",
        "post-update window intent=shown focused=true target=0.2.193 origin=update", 30s))
        << [&] {
               std::string all;
               for (const auto& line : session.log_lines()) all += line.dump() + "\n";
               return all;
           }();
    EXPECT_TRUE(session.wait_for_window(TITLE, true, 30s));
    EXPECT_TRUE(eventually(
        [&] {
            auto g = main_geometry(session);
            return g && (*g)[0] == 480 && (*g)[1] == 96;
        },
        30s));
    EXPECT_FALSE(std::filesystem::exists(session.config_dir() / "desktop-update-window.json"));

    // Its web UI found the tunnel on the old version and handed it over ...
    EXPECT_TRUE(session.wait_for_log_line("update_handoff_active",
                                          "desktop update handoff active target=0.2.193", 30s));
    EXPECT_TRUE(eventually(
        [&] {
            return journal_has(session, {"desktop-service", "handoff"});
        },
        30s));
    // ... and, once the tunnel runs the new version, reports the recovery as done.
    std::filesystem::remove(session.standin_state() / "scenario.json");
    EXPECT_TRUE(session.wait_for_log_line(
        "update_handoff_completed", "desktop update handoff completed outcome=restored", 60s));
    EXPECT_FALSE(std::filesystem::exists(session.config_dir() / "desktop-update-handoff.json"));

    // End the new shell, which is not a child of the test.
    EXPECT_EQ(session.run(HALVORAN_SHELL_PATH, {"--halvoran-maintenance-exit"}).code, 0);
}
