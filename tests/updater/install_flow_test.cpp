// The install flow against four feeds on a loopback HTTPS server, with a recording installer:
// which files each outcome leaves behind, the version pinned by the first offer, the order of
// the end texts, one install at a time, and installers that cannot start.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <fmt/format.h>

#include <sys/stat.h>
#include "services/handoff_files.h"

#include "platform/posix/deb_installer.h"
#include "platform/staging_cleanup.h"
#include "tools/https_test_server.h"
#include "updater/install_flow.h"
#include "updater/install_guard.h"
#include "updater/recording_installer.h"
#include "updater/updater_test_support.h"
#include "updater_download/https_transfer.h"

namespace halvoran::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using halvoran::testing::Connection;
using halvoran::testing::HttpRequest;
using halvoran::testing::HttpsTestServer;
using halvoran::testing::TestCertificates;
using updater_test::feed_signature;
using updater_test::fixture;
using updater_test::read_file;
using updater_test::RecordingInstaller;
using updater_test::ScratchDir;

// A fixed clock, so that the creation time written into a hand-off can be compared exactly.
constexpr uint64_t NOW = 1'750'000'000;

class InstallFlowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The loopback server's certificate comes from a test authority, which the client accepts
        // only in such a build. Skipping in SetUp also keeps the test body from running.
        if (!updater_download::test_ca_supported())
            GTEST_SKIP() << "needs a build with HALVORAN_TEST_UPDATE_CA";
        package_bytes = read_file(fixture("package.bin"));
        env.config = compiled_in_updater_config();
        // feed_has_no_update() offers this same version, so the two must change together. The
        // versions offered as updates, from 0.3.0 up, have to stay above it.
        env.config.current_version = "0.2.193";
        env.config.transfer.test_ca_file = certs.ca_file();
        for (int i = 0; i < 4; ++i) env.feeds.push_back(server.url(fmt::format("/feed/{}", i)));
        // The path is captured by value, so the builder does not reach back into the fixture. The
        // short timeouts bound how long a stuck transfer can hold up a test.
        env.build_client = [ca = certs.ca_file()] {
            updater_download::TransferSettings settings;
            settings.connect_timeout = 5s;
            settings.read_timeout = 5s;
            settings.test_ca_file = ca;
            return updater_download::build_update_http_client(settings);
        };
        env.app_cache_dir = scratch.path() / "cache";
        env.config_json = updater_test::dev_config();
        // The second value is the minimized flag: the hand-off test expects a window that is
        // visible, focused and not minimized, at 640, 120.
        env.capture_window = [] {
            return core::WindowHandoffState{true, false, true,
                                            core::HandoffWindowPosition{640, 120}};
        };
        default_handoff_paths();
        // The pointer is read when the flow asks for its installer, so a test can still swap in
        // another one after SetUp.
        env.installer = [this]() -> platform::UpdateInstaller& { return *active_installer; };
        env.shell_args = {"--halvoran-background"};
        env.now_unix = [] { return NOW; };
    }

    // Kept apart from SetUp because some outcome cases replace these two functions, and the next
    // case has to get the working ones back.
    void default_handoff_paths() {
        env.window_handoff_path = [this]() -> std::expected<fs::path, std::string> {
            return window_handoff();
        };
        env.update_handoff_path = [this]() -> std::expected<fs::path, std::string> {
            return update_handoff();
        };
    }

    fs::path window_handoff() const {
        return scratch.path() / "config" / "desktop-update-window.json";
    }
    fs::path update_handoff() const {
        return scratch.path() / "config" / "desktop-update-handoff.json";
    }
    // The path depends on the signature text as well as the version. Ask with the minisig the feed
    // offered; with another one, a check that the file is absent would look at the wrong path and
    // prove nothing.
    fs::path cache_file(const std::string& version,
                        const std::string& minisig = "package.bin.minisig") {
        return *updater_download::update_cache_file_path(env.app_cache_dir, version,
                                                         feed_signature(minisig));
    }

    static std::string offer(const std::string& version, const std::string& url,
                             const std::string& signature) {
        return nlohmann::json{
            {"version", version},
            {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}}
            .dump();
    }
    // The signature is passed on without being checked against the package, which lets a test pair
    // good bytes with a signature that does not fit them.
    void feed_offers(int feed, const std::string& version, const std::string& package_path,
                     const std::string& minisig = "package.bin.minisig") {
        answer_feed(feed, 200, offer(version, server.url(package_path), feed_signature(minisig)));
    }
    // Offers the version already running, which is not an update. The address and signature are
    // fillers, and no route is set for /none.
    void feed_has_no_update(int feed) {
        answer_feed(feed, 200, offer("0.2.193", server.url("/none"), "x"));
    }
    void feed_fails(int feed) { answer_feed(feed, 500, "down"); }
    // The handler runs later, on a request, so it keeps its own copy of the status and body. Tests
    // rely on a second call for the same feed replacing the first answer.
    void answer_feed(int feed, int status, std::string body) {
        server.route(fmt::format("/feed/{}", feed),
                     [status, body](const HttpRequest&, Connection& c) {
                         halvoran::testing::respond(c, status, body, {"Content-Type: application/json"});
                     });
    }
    // The bytes are read from the fixture at request time, so a later change to package_bytes
    // changes what is served.
    void serve_package(const std::string& path) {
        server.route(path, [this](const HttpRequest&, Connection& c) {
            halvoran::testing::respond(c, 200, package_bytes);
        });
    }
    // Announces the whole package but sends only its first half before closing.
    void serve_half_package(const std::string& path) {
        server.route(path, [this](const HttpRequest&, Connection& c) {
            halvoran::testing::respond_head(c, 200,
                                  {fmt::format("Content-Length: {}", package_bytes.size())});
            c.write(std::string_view(package_bytes).substr(0, package_bytes.size() / 2));
        });
    }
    // The feed still answers with an offer; only the download fails. That separates a failed
    // transfer from missing metadata.
    void package_missing(const std::string& path) {
        server.route(path,
                     [](const HttpRequest&, Connection& c) { halvoran::testing::respond(c, 404, "gone"); });
    }
    size_t requests(const std::string& path) const { return server.requests_for(path).size(); }

    // Progress is appended to whatever earlier calls recorded, so a test that calls this
    // repeatedly and reads progress must clear it in between. Passing false for restore asks for
    // no tunnel hand-off.
    std::expected<InstallEnd, std::string> install(const std::string& requested = "0.3.0",
                                                   bool restore = true) {
        return install_desktop_update(
            env, requested, restore,
            [this](const core::DesktopUpdateProgress& p) { progress.push_back(p); });
    }

    // Declaration order matters: the certificates are made inside the scratch directory and the
    // server needs the certificates. Destruction runs the other way, so the server goes before the
    // files it was built from.
    ScratchDir scratch;
    TestCertificates certs{scratch.path()};
    HttpsTestServer server{certs};
    RecordingInstaller installer;
    platform::UpdateInstaller* active_installer = &installer;
    InstallEnvironment env;
    // Both what the server sends and what the tests expect to receive; SetUp fills it from the
    // fixture file.
    std::string package_bytes;
    std::vector<core::DesktopUpdateProgress> progress;
};

// Both ways an installer may take the verified package (bytes in memory, or the cache file
// itself) end alike; the tests of the outcomes run each way.
constexpr bool PACKAGE_AS_FILE[] = {false, true};

TEST_F(InstallFlowTest, AVerifiedPackageReachesTheInstallerWithBothHandoffs) {
    for (const bool as_file : PACKAGE_AS_FILE) {
        SCOPED_TRACE(as_file ? "as its file" : "in memory");
        // Without the reset and the clear below, the second pass would still see the first one's
        // package and progress, and the count of one package and the first progress value of 0
        // would fail.
        installer.reset();
        installer.takes_file = as_file;
        progress.clear();
        feed_offers(0, "0.3.0", "/pkg/a");
        serve_package("/pkg/a");
        auto ended = install("0.3.0", true);
        ASSERT_TRUE(ended) << ended.error();
        EXPECT_EQ(*ended, InstallEnd::installed);
        EXPECT_FALSE(install_in_progress());

        ASSERT_EQ(installer.packages.size(), 1u);
        EXPECT_EQ(installer.packages[0], package_bytes);
        // The shell's own arguments follow /ARGS, and the restore switch comes last. It is there
        // because this call passed true for restore; with false, the list ends with the shell
        // argument.
        EXPECT_EQ(installer.command_lines[0],
                  (std::vector<std::string>{"/P", "/R", "/UPDATE", "/ARGS", "--halvoran-background",
                                            "/HALVORAN_RESTORE_TUNNEL=1"}));
        auto window = core::parse_window_handoff(read_file(window_handoff()));
        ASSERT_TRUE(window);
        EXPECT_EQ(window->target_version, "0.3.0");
        EXPECT_EQ(window->created_unix, NOW);
        EXPECT_TRUE(window->visible && window->focused && !window->minimized);
        EXPECT_EQ(window->x, 640);
        EXPECT_EQ(window->y, 120);
        EXPECT_FALSE(window->origin);
        // This second hand-off exists because a tunnel restore was asked for. The window hand-off
        // is written in either case.
        auto tunnel = core::parse_update_handoff(read_file(update_handoff()));
        ASSERT_TRUE(tunnel);
        EXPECT_EQ(tunnel->target_version, "0.3.0");
        // The verified package has left the update cache by then.
        EXPECT_FALSE(fs::exists(cache_file("0.3.0")));
        // The first report comes before any byte has arrived and the last one must equal the whole
        // package, so a progress display starts at 0 and ends complete.
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.front().downloaded, 0u);
        EXPECT_EQ(progress.back().downloaded, package_bytes.size());
        // Only the first feed was asked.
        EXPECT_EQ(requests("/feed/1"), 0u);
    }
}

TEST_F(InstallFlowTest, WithoutTheTunnelAnEarlierUpdateHandoffIsRemoved) {
    fs::create_directories(update_handoff().parent_path());
    // A leftover from an earlier attempt, 100 seconds old and for the same version. If it stayed,
    // the next start could restore a tunnel that this install was told to leave alone.
    ASSERT_TRUE(core::write_update_handoff(update_handoff(), "0.3.0", NOW - 100));
    feed_offers(0, "0.3.0", "/pkg/a");
    serve_package("/pkg/a");
    ASSERT_TRUE(install("0.3.0", false));
    EXPECT_FALSE(fs::exists(update_handoff()));
    EXPECT_TRUE(fs::exists(window_handoff()));
    EXPECT_EQ(installer.command_lines[0].back(), "--halvoran-background");
}

// What each way out leaves on disk: hand-offs and the cache file.
TEST_F(InstallFlowTest, FilesLeftBehindByOutcome) {
    // An empty text means the message is not compared, for a case whose wording depends on the
    // system error. The three flags say which files must exist afterwards; a false one demands
    // absence.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string_view text;
        bool window_left, tunnel_left, cache_left;
    };
    // The cache file tells how far the flow got. Once the installer has taken the package it is
    // gone, even if the start then fails; on the earlier exits it stays complete, so the next call
    // need not download it again.
    const Case cases[] = {
        {"the installer cannot start", [&] { installer.start_error = "CreateProcess failed"; },
         INSTALLER_FAILED, false, false, false},
        {"this is no platform the package installs on",
         [&] { installer.not_installable = "updates install through the Halvoran package"; },
         INSTALLER_FAILED, false, false, true},
        {"the update hand-off cannot be written",
         [&] {
             env.update_handoff_path = [this]() -> std::expected<fs::path, std::string> {
                 return scratch.path() / "a-file" / "desktop-update-handoff.json";
             };
             // A regular file sits where the hand-off's directory should be, so the path is known
             // but writing to it fails. The window hand-off written before must then be taken
             // back.
             updater_test::write_file(scratch.path() / "a-file", "in the way");
         },
         "", false, false, true},
        {"the update hand-off has no place",
         [&] {
             // Here the path itself is unknown, unlike the case above, and this row expects the
             // window hand-off to remain on disk.
             env.update_handoff_path = []() -> std::expected<fs::path, std::string> {
                 return std::unexpected("Halvoran could not locate its update handoff");
             };
         },
         "Halvoran could not locate its update handoff", true, false, true},
        {"the window hand-off has no place",
         [&] {
             // The window hand-off comes first, so this failure ends the flow before the update
             // hand-off is written, and neither file exists.
             env.window_handoff_path = []() -> std::expected<fs::path, std::string> {
                 return std::unexpected("Halvoran could not locate its update window handoff");
             };
         },
         "Halvoran could not locate its update window handoff", false, false, true},
    };
    for (const bool as_file : PACKAGE_AS_FILE)
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(as_file ? "as its file" : "in memory");
            // All cases share one scratch directory. Files from the case before would otherwise
            // count as left behind by this one, and a complete cache file would change where the
            // flow starts.
            fs::remove_all(scratch.path() / "config");
            fs::remove_all(scratch.path() / "a-file");
            fs::remove_all(*env.app_cache_dir);
            installer.reset();
            installer.takes_file = as_file;
            // Must run before arrange(), as must the installer reset: the case before may have
            // replaced a path function or set an error, and arrange() then breaks just the one
            // thing its case is about.
            default_handoff_paths();
            feed_offers(0, "0.3.0", "/pkg/a");
            serve_package("/pkg/a");
            c.arrange();
            auto ended = install("0.3.0", true);
            ASSERT_FALSE(ended);
            if (!c.text.empty()) {
                EXPECT_EQ(ended.error(), c.text);
            }
            EXPECT_FALSE(install_in_progress());
            EXPECT_EQ(fs::exists(window_handoff()), c.window_left);
            EXPECT_EQ(fs::exists(update_handoff()), c.tunnel_left);
            EXPECT_EQ(fs::exists(cache_file("0.3.0")), c.cache_left);
            if (c.cache_left) {
                EXPECT_EQ(read_file(cache_file("0.3.0")),
                          package_bytes);  // complete, for the next call
            }
        }
}

// The caller asked for 0.3.0, but the first feed offers 0.3.1 and that becomes the target. Its
// package is missing, so the flow goes on: feed 1 offers 0.3.2 and is passed over without a
// download, feed 2 has nothing, and feed 3 supplies 0.3.1.
TEST_F(InstallFlowTest, TheFirstOfferPinsTheVersion) {
    feed_offers(0, "0.3.1", "/pkg/first");
    package_missing("/pkg/first");
    feed_offers(1, "0.3.2", "/pkg/newer");
    serve_package("/pkg/newer");
    feed_has_no_update(2);  // after an offer, a feed without one is skipped
    feed_offers(3, "0.3.1", "/pkg/backup");
    serve_package("/pkg/backup");
    auto ended = install("0.3.0", false);
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(requests("/pkg/newer"), 0u);
    EXPECT_EQ(requests("/pkg/backup"), 1u);
    // The hand-off must name the version really installed, not the 0.3.0 that was requested.
    EXPECT_EQ(core::parse_window_handoff(read_file(window_handoff()))->target_version, "0.3.1");
}

// With several feeds failing in different ways, one text has to be chosen. A feed that answers "no
// update" before any offer ends the search; otherwise the text reflects the furthest stage
// reached, from metadata through transfer to signature.
TEST_F(InstallFlowTest, EndTextsOfTheFeedList) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string_view text;
    };
    const Case cases[] = {
        {"the first feed has no update",
         [&] {
             // The offer on feed 1 must not be reached: the first valid answer decides.
             feed_has_no_update(0);
             feed_offers(1, "0.3.0", "/pkg/a");
         },
         INSTALL_UP_TO_DATE},
        {"a failing feed, then one without an update",
         [&] {
             // A failing feed says nothing about updates, so the next one is asked and its answer
             // counts.
             feed_fails(0);
             feed_has_no_update(1);
         },
         INSTALL_UP_TO_DATE},
        {"every feed fails",
         [&] {
             for (int i = 0; i < 4; ++i) feed_fails(i);
         },
         INSTALL_NO_METADATA},
        {"every download fails",
         [&] {
             for (int i = 0; i < 4; ++i) feed_offers(i, "0.3.0", "/pkg/missing");
             package_missing("/pkg/missing");
         },
         INSTALL_TRANSFER_FAILED},
        {"a bad signature outranks a failed download",
         [&] {
             // The signature belongs to another key, so the download succeeds and the check fails.
             // The missing package on feed 1 comes later, yet must not replace the more serious
             // text.
             feed_offers(0, "0.3.0", "/pkg/stranger", "package.bin.second.minisig");
             serve_package("/pkg/stranger");
             feed_offers(1, "0.3.0", "/pkg/missing");
             package_missing("/pkg/missing");
             feed_fails(2);
             feed_fails(3);
         },
         INSTALL_SIGNATURE_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets every feed to fail before the case overrides the ones it needs, so no answer from
        // the case before stays in force.
        for (int i = 0; i < 4; ++i) feed_fails(i);
        c.arrange();
        auto ended = install();
        ASSERT_FALSE(ended);
        EXPECT_EQ(ended.error(), c.text);
        EXPECT_FALSE(install_in_progress());
        EXPECT_TRUE(installer.packages.empty());
        // Hand-offs are written after a package has passed its check, so none of these ends may
        // leave one.
        EXPECT_FALSE(fs::exists(window_handoff()));
    }
}

// Four feeds with two downloads each make the 8 requests expected below. The second try starts
// afresh, in case the bytes were damaged on the way; the rejected file must not stay, or a later
// call would pick it up.
TEST_F(InstallFlowTest, ABadSignatureIsDownloadedTwicePerFeedAndNeverKept) {
    for (int i = 0; i < 4; ++i)
        feed_offers(i, "0.3.0", "/pkg/stranger", "package.bin.second.minisig");
    serve_package("/pkg/stranger");
    auto ended = install();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), INSTALL_SIGNATURE_FAILED);
    EXPECT_EQ(requests("/pkg/stranger"), 8u);
    EXPECT_FALSE(fs::exists(cache_file("0.3.0", "package.bin.second.minisig")));
}

// The check reads what is handed over, either way: a package changed in one byte, or signed by
// another key, reaches no installer and leaves no cache file.
TEST_F(InstallFlowTest, APackageThatFailsTheCheckReachesNoInstallerEitherWay) {
    // A copy, because the loop overwrites package_bytes to change what the server sends.
    const std::string good = package_bytes;
    std::string changed = good;
    // Flips one bit in the middle and keeps the length, so a comparison of sizes could not notice
    // it and the signature check has to.
    changed[changed.size() / 2] ^= 0x01;
    struct Case {
        const char* name;
        std::string bytes;
        const char* minisig;
    };
    const Case cases[] = {
        {"one byte changed", changed, "package.bin.minisig"},
        {"another key", good, "package.bin.second.minisig"},
    };
    for (const bool as_file : PACKAGE_AS_FILE) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(as_file ? "as its file" : "in memory");
            installer.reset();
            installer.takes_file = as_file;
            package_bytes = c.bytes;
            // All four feeds offer the same bad package; a feed with a good one would let the flow
            // succeed after the first failure.
            for (int i = 0; i < 4; ++i) feed_offers(i, "0.3.0", "/pkg/checked", c.minisig);
            serve_package("/pkg/checked");
            auto ended = install();
            ASSERT_FALSE(ended);
            EXPECT_EQ(ended.error(), INSTALL_SIGNATURE_FAILED);
            EXPECT_TRUE(installer.packages.empty());
            EXPECT_FALSE(fs::exists(cache_file("0.3.0", c.minisig)));
            EXPECT_FALSE(fs::exists(window_handoff()));
        }
    }
}

// Every feed leads to the same truncated package. The server answers 200 with the first half
// again, so the file must still be exactly half at the end; appending a repeated answer to the
// earlier bytes would make it larger.
TEST_F(InstallFlowTest, AnInterruptedDownloadKeepsItsProgressForTheNextCall) {
    for (int i = 0; i < 4; ++i) feed_offers(i, "0.3.0", "/pkg/half");
    serve_half_package("/pkg/half");
    auto ended = install();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), INSTALL_TRANSFER_FAILED);
    EXPECT_EQ(fs::file_size(cache_file("0.3.0")), package_bytes.size() / 2);
}

TEST_F(InstallFlowTest, ASecondInstallIsRefusedWhileOneRuns) {
    feed_offers(0, "0.3.0", "/pkg/a");
    serve_package("/pkg/a");
    // The installer blocks inside its call until released, which keeps the first install running
    // for as long as the second one needs.
    installer.hold = true;
    auto first = std::async(std::launch::async, [this] { return install(); });
    // Without this wait the second call could run before the first has claimed the flag, and the
    // wrong one would be refused.
    installer.wait_until_entered();
    auto second = install();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), INSTALL_BUSY);
    // Has to come before first.get(), which would otherwise wait for an installer that is still
    // held.
    installer.release();
    EXPECT_TRUE(first.get());
    // The first has ended: a new call is accepted.
    installer.reset();
    EXPECT_TRUE(install());
}

// When the process is about to end, the flow leaves the flag set on purpose, so nobody can begin
// another install in the time that remains.
TEST_F(InstallFlowTest, AHandOverThatEndsTheProcessKeepsTheFlag) {
    feed_offers(0, "0.3.0", "/pkg/a");
    serve_package("/pkg/a");
    installer.handover = platform::InstallHandover::process_ends;
    auto ended = install();
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, InstallEnd::process_ending);
    EXPECT_TRUE(install_in_progress());
    EXPECT_EQ(install().error(), INSTALL_BUSY);
    // The flag belongs to the whole process, not the fixture. Left set, it would make later tests
    // in the same run fail with the busy text.
    end_install();
}

// The Linux installer behind the flow: the verified package and the feed's signature text go
// to a private staging directory of the name the start-up clean-up knows, and the shell hands
// over to its installer process with them; one that cannot start leaves nothing behind.
TEST_F(InstallFlowTest, ThePackageIsStagedForTheInstallerProcessWithItsSignature) {
    struct HandOver {
        std::string program;
        std::vector<std::string> args;
    };
    std::optional<HandOver> handed;
    std::optional<std::string> start_error;
    const auto staging_root = scratch.path() / "cache" / "updater-staging";
    // The seams replace the staging location, the check of the installed shell, the program path
    // and the process start, so the real staging code runs but no installer process does. The
    // lambdas refer to local variables, which are declared earlier and so outlive the installer.
    platform::DebInstaller deb(platform::DebInstaller::Seams{
        .staging_root = [&] { return std::optional<fs::path>(staging_root); },
        .installed_shell = [] { return std::expected<void, std::string>(); },
        .executable = [] { return fs::path("/opt/halvoran/halvoran-desktop"); },
        .hand_over = [&](const std::string& program,
                         const std::vector<std::string>& args) -> std::expected<void, std::string> {
            // Read on each call, so the same installer can fail first and succeed once the text is
            // cleared.
            if (start_error) return std::unexpected(*start_error);
            handed = HandOver{program, args};
            return {};
        },
    });
    active_installer = &deb;

    start_error = "ENOEXEC";
    feed_offers(0, "0.3.0", "/pkg/a");
    serve_package("/pkg/a");
    auto failed = install();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), INSTALLER_FAILED);
    EXPECT_FALSE(fs::exists(window_handoff()));
    // The staging root itself must exist, since is_empty throws on a missing path; what has to be
    // gone is the directory made inside it for this attempt.
    EXPECT_TRUE(fs::is_empty(staging_root));

    start_error.reset();
    // Success here also shows that the failed attempt released the flag; otherwise this call would
    // return the busy text.
    auto ended = install();
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(*ended, InstallEnd::process_ending);
    // The hand-over keeps the flag set, so it is cleared here, ahead of the assertions below that
    // could leave the test early.
    end_install();
    ASSERT_TRUE(handed);
    EXPECT_EQ(handed->program, "/opt/halvoran/halvoran-desktop");
    // The three arguments are the switch that selects installer mode, the staging directory and
    // the shell's own argument to pass on.
    ASSERT_EQ(handed->args.size(), 3u);
    EXPECT_EQ(handed->args[0], "--halvoran-update-installer");
    EXPECT_EQ(handed->args[2], "--halvoran-background");
    const fs::path staging = handed->args[1];
    EXPECT_EQ(staging.parent_path(), staging_root);
    EXPECT_TRUE(platform::is_updater_staging_name(staging.filename().string()));
    EXPECT_TRUE(staging.filename().string().starts_with("Halvoran-0.3.0-updater-"));
    struct stat info {};
    ASSERT_EQ(::stat(staging.c_str(), &info), 0);
    // Owner access only: other users must not be able to read or replace the package between
    // staging and installation.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(read_file(staging / platform::STAGED_PACKAGE_NAME), package_bytes);
    EXPECT_EQ(read_file(staging / platform::STAGED_SIGNATURE_NAME),
              feed_signature("package.bin.minisig"));
    EXPECT_TRUE(fs::exists(window_handoff()));
    // Moved, not copied: the update cache no longer holds it.
    EXPECT_FALSE(fs::exists(cache_file("0.3.0")));
}

// What the Linux installer stages is the very file the check read: a file put in the verified
// one's place after the check is refused and nothing is handed over; from another file system
// the verified file is copied through its descriptor and leaves the cache.
TEST(DebInstallerStaging, TheStagedPackageIsTheFileTheCheckRead) {
    ScratchDir scratch;
    const auto staging_root = scratch.path() / "updater-staging";
    // Counts process starts, so that a refusal can be told apart from a start that happened and
    // then failed.
    int handed_over = 0;
    platform::DebInstaller deb(platform::DebInstaller::Seams{
        .staging_root = [&] { return std::optional<fs::path>(staging_root); },
        .installed_shell = [] { return std::expected<void, std::string>(); },
        .executable = [] { return fs::path("/opt/halvoran/halvoran-desktop"); },
        .hand_over = [&](const std::string&,
                         const std::vector<std::string>&) -> std::expected<void, std::string> {
            ++handed_over;
            return {};
        },
    });
    // The request holds a pointer to the caller's descriptor, so that descriptor must live until
    // install() returns. The signature is plain filler: this layer stages it and leaves checking
    // to the flow.
    const auto request_for = [](const fs::path& path, const core::FileDescriptor& file) {
        platform::InstallRequest request;
        request.version = "0.3.0";
        request.signature = "signature text";
        request.package_file = platform::VerifiedPackageFile{path, &file};
        return request;
    };

    // Swapped after the check: the path names another file than the verified descriptor.
    const auto cached = scratch.path() / "updates" / "desktop-0.3.0.part";
    fs::create_directories(cached.parent_path());
    updater_test::write_file(cached, "verified bytes");
    // Opened before the swap. On Linux the descriptor goes on referring to the removed file, and
    // while it is open the new file cannot take over the same inode number, so comparing the two
    // identities is reliable.
    auto verified = core::open_file(cached, core::FileOpen::read);
    ASSERT_TRUE(verified);
    fs::remove(cached);
    updater_test::write_file(cached, "other bytes");
    auto swapped = deb.install(request_for(cached, *verified));
    ASSERT_FALSE(swapped);
    EXPECT_NE(swapped.error().find("not the verified file"), std::string::npos) << swapped.error();
    EXPECT_EQ(handed_over, 0);
    EXPECT_TRUE(fs::is_empty(staging_root));

    // From another file system (when this machine has one at hand).
    const fs::path shm = "/dev/shm";
    struct stat here {
    }, there{};
    // A rename cannot cross file systems, so this part needs a second one to exercise the copy. If
    // /dev/shm is missing or on the same device, the test ends here with the swap check alone.
    if (::stat(scratch.path().c_str(), &here) != 0 || ::stat(shm.c_str(), &there) != 0 ||
        here.st_dev == there.st_dev)
        return;
    // The process id keeps test runs at the same time from using one another's file, as this
    // directory is shared by the whole machine.
    const auto elsewhere = shm / fmt::format("halvoran-staging-test-{}.part", ::getpid());
    // 3 << 20 is 3,145,728 bytes, enough that a copy which stops after one small read would show
    // up in the comparison below.
    const std::string big(3 << 20, 'p');
    updater_test::write_file(elsewhere, big);
    auto far = core::open_file(elsewhere, core::FileOpen::read);
    ASSERT_TRUE(far);
    auto copied = deb.install(request_for(elsewhere, *far));
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(handed_over, 1);
    EXPECT_FALSE(fs::exists(elsewhere));
    // One entry, from this install alone: the refused attempt left none. The assertion also guards
    // the next line, which dereferences the first entry.
    ASSERT_EQ(std::distance(fs::directory_iterator(staging_root), fs::directory_iterator()), 1);
    const auto staging = fs::directory_iterator(staging_root)->path();
    EXPECT_EQ(read_file(staging / platform::STAGED_PACKAGE_NAME), big);
    std::error_code ignored;
    // Normally the install has removed the file already. The error_code form keeps a failed
    // removal from throwing, and the call covers the case where the check above found it still
    // there.
    fs::remove(elsewhere, ignored);
}

}  // namespace
}  // namespace halvoran::updater
