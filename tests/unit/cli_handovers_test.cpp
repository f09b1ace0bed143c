// The hand-overs to the uninstaller, the Worker guide and the Worker terminal, with the programs
// they would start replaced by recorders.
#include <gtest/gtest.h>

#include "cli/handovers.h"
#include <nlohmann/json.hpp>

#include "unit/test_support.h"

using namespace halvoran;
using halvoran::testing::TempDir;
using halvoran::testing::write_text;

namespace {

// What the hand-over started, and when it took the login item away ("login item removed"), in
// the order it did.
struct Recorder {
    std::vector<std::string> calls;
    std::optional<std::string> failure;

    cli::StartDetached starter() {
        return [this](const std::filesystem::path& program) -> std::expected<void, std::string> {
            calls.push_back(program.string());
            if (failure) return std::unexpected(*failure);
            return {};
        };
    }
    cli::RemoveLoginItem login_item_remover() {
        return [this] { calls.push_back("login item removed"); };
    }
};

}  // namespace

// Without an uninstaller the last step is left to what removes the installation: on Windows the
// system's installed-apps list, on Linux the package manager of the Debian package, in the
// shell's language.
TEST(RemoveDesktopApp, WithoutAnUninstallerNamesWhatRemovesTheInstallAndStartsNothing) {
    struct Advice {
        bool zh;
        const char* detail;
    };
#ifdef _WIN32
    const Advice cases[] = {{false, "Settings \xE2\x80\xBA Apps \xE2\x80\xBA Installed apps"},
                            {true, "Settings \xE2\x80\xBA Apps \xE2\x80\xBA Installed apps"}};
#else
    const Advice cases[] = {
        {false,
         "remove halvoran-desktop with your software manager, or run sudo apt remove "
         "halvoran-desktop in a terminal"},
        {true,
         "在软件管理器中移除 halvoran-desktop，或在终端中运行 sudo apt remove halvoran-desktop"}};
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zh);
        TempDir dir;
        Recorder recorder;
        auto result =
            cli::remove_desktop_app(dir.path() / "halvoran-desktop", recorder.starter(),
                                    recorder.login_item_remover(), c.zh);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_FALSE(result->removed);
        EXPECT_EQ(result->detail, c.detail);
        EXPECT_TRUE(recorder.calls.empty());
    }
}

TEST(RemoveDesktopApp, StartsTheUninstallerBesideTheShellAndNamesIt) {
    TempDir dir;
    write_text(dir.path() / cli::UNINSTALLER_FILE_NAME, "#!/bin/sh\n");
    Recorder recorder;
    auto result = cli::remove_desktop_app(dir.path() / "halvoran-desktop", recorder.starter(),
                                          recorder.login_item_remover());
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->removed);
    EXPECT_EQ(result->detail, (dir.path() / cli::UNINSTALLER_FILE_NAME).string());
    // The user's own login item goes with the shell, once its uninstaller has started.
    EXPECT_EQ(recorder.calls,
              (std::vector<std::string>{(dir.path() / cli::UNINSTALLER_FILE_NAME).string(),
                                        "login item removed"}));
    // Compared as JSON: a Windows path's backslashes are escaped in the text.
    EXPECT_EQ(nlohmann::json::parse(result->to_json()),
              (nlohmann::json{{"removed", true}, {"detail", (dir.path() / cli::UNINSTALLER_FILE_NAME).string()}}));
}

TEST(RemoveDesktopApp, FailuresAreRejections) {
    TempDir dir;
    write_text(dir.path() / cli::UNINSTALLER_FILE_NAME, "");
    Recorder recorder;
    recorder.failure = "Permission denied";
    EXPECT_EQ(cli::remove_desktop_app(dir.path() / "halvoran-desktop", recorder.starter(),
                                      recorder.login_item_remover())
                  .error(),
              "starting the uninstaller: Permission denied");
    // Nothing is removed, so the login item stays (a declined consent prompt is such a failure).
    EXPECT_EQ(recorder.calls,
              std::vector<std::string>{(dir.path() / cli::UNINSTALLER_FILE_NAME).string()});
    EXPECT_EQ(
        cli::remove_desktop_app("", recorder.starter(), recorder.login_item_remover()).error(),
        "cannot read the running executable's path");
    EXPECT_EQ(cli::remove_desktop_app("halvoran-desktop", recorder.starter(),
                                      recorder.login_item_remover())
                  .error(),
              "no installation directory");
}

TEST(WorkerGuide, OpensOnlyForTheMainWindow) {
    std::vector<std::string> opened;
    auto open = [&](const std::string& uri) -> std::expected<void, std::string> {
        opened.push_back(uri);
        return {};
    };
    EXPECT_EQ(cli::open_worker_guide("wifi-sign-in", "https://halvoran.example/agents/", open).error(),
              "the Worker guide is available only in the main window");
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(cli::open_worker_guide("main", "https://halvoran.example/agents/", open).has_value());
    EXPECT_EQ(opened, std::vector<std::string>{"https://halvoran.example/agents/"});
    auto failing = [](const std::string&) -> std::expected<void, std::string> {
        return std::unexpected("no program opens this address");
    };
    EXPECT_EQ(cli::open_worker_guide("main", "https://halvoran.example/agents/", failing).error(),
              "no program opens this address");
}

TEST(WorkerTerminal, RunsTheSshTerminalOfTheProgramBesideTheShell) {
    std::vector<std::vector<std::string>> opened;
    auto open = [&](const std::vector<std::string>& command) -> std::expected<void, std::string> {
        opened.push_back(command);
        return {};
    };
    const std::filesystem::path sidecar = "/opt/halvoran/halvoran";
    ASSERT_TRUE(cli::start_worker_terminal(false, sidecar, open).has_value());
    ASSERT_TRUE(cli::start_worker_terminal(true, sidecar, open).has_value());
    EXPECT_EQ(opened, (std::vector<std::vector<std::string>>{
                          {"/opt/halvoran/halvoran", "ssh", "terminal"},
                          {"/opt/halvoran/halvoran", "ssh", "terminal", "--plain"},
                      }));
    EXPECT_EQ(cli::start_worker_terminal(false, std::unexpected("sidecar not found at /x/halvoran"), open)
                  .error(),
              "sidecar not found at /x/halvoran");
    EXPECT_EQ(opened.size(), 2u);
}
