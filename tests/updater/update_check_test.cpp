/*
 * Checks how the updater asks its feeds in order and turns their answers into an offer, no update
 * or a failure. The first tests need no server: they compare the compiled-in configuration, and
 * pass records through their writers and readers. The fixture tests start an HTTPS server on a
 * private test CA, register one path per feed behaviour and call either run_update_check for a
 * whole list or check_update_candidate for one feed. The shell log is shared by the whole process,
 * so each fixture test counts error lines from a baseline taken in SetUp.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/shell_log.h"
#include "services/result_records.h"
#include "tools/https_test_server.h"
#include "unit/update_feed_fixture.h"
#include "updater/update_check.h"
#include "updater/updater_test_support.h"
#include "updater_build.h"

namespace {
using namespace halvoran::updater;
using namespace halvoran::updater_test;
using halvoran::testing::Connection;
using halvoran::testing::HttpRequest;
using halvoran::testing::HttpsTestServer;
using halvoran::testing::respond;
using halvoran::testing::TestCertificates;

using halvoran::testing::BOTH_ENTRIES;
using halvoran::testing::feed;

// The four feeds in their order: the product's download server, the second brand's, then the
// two US ones; each file is named after its host. These are the hosts of this repository's
// development builds (a release names its own hosts and builds no tests).
TEST(UpdateCheck, TheFeedsAreTheConfiguredEndpoints) {
    // The vectors are compared element by element, so a feed in another position fails as surely
    // as a changed address.
    const std::vector<std::string> feeds = {
        "https://dl.halvoran-test.invalid/desktop/latest-dl-halvoran-test-invalid.json",
        "https://dl.second-brand-test.invalid/desktop/latest-dl-second-brand-test-invalid.json",
        "https://us-dl.halvoran-test.invalid/desktop/latest-us-dl-halvoran-test-invalid.json",
        "https://us-dl.second-brand-test.invalid/desktop/"
        "latest-us-dl-second-brand-test-invalid.json",
    };
    // The candidate list, the raw JSON and the parsed configuration are each held against the same
    // vector; an edit to one of them alone is caught here.
    EXPECT_EQ(
        std::vector<std::string>(update_candidate_urls().begin(), update_candidate_urls().end()),
        feeds);
    // The embedded JSON is parsed here independently of compiled_in_updater_config, so a mistake
    // in the updater's own reading of it shows up as a difference.
    const auto config = nlohmann::json::parse(UPDATER_CONFIG_JSON);
    EXPECT_EQ(config["plugins"]["updater"]["endpoints"].get<std::vector<std::string>>(), feeds);
    EXPECT_EQ(compiled_in_updater_config().endpoints, feeds);
    EXPECT_EQ(compiled_in_updater_config().current_version, "0.2.193");
    EXPECT_EQ(compiled_in_updater_config().pubkey,
              config["plugins"]["updater"]["pubkey"].get<std::string>());
    EXPECT_EQ(compiled_in_updater_config().target.installer_kind, "");
}

// The comparison is on the dumped text, so the key order counts too, and an absent note or date
// must appear as null and not be left out.
TEST(UpdateCheck, UpdateInfoKeepsItsKeysAndNulls) {
    UpdateOffer offer;
    offer.version = "0.3.0";
    EXPECT_EQ(halvoran::core::dump_record(update_info_from(offer).to_value()),
              R"({"version":"0.3.0","body":null,"date":null})");
    offer.notes = "Fixes";
    // The date keeps its own offset and is not moved to UTC: 23:59:59.25 at +08:00 is printed with
    // the same clock time, the fraction as given and the offset extended to +08:00:00.
    offer.date = parse_rfc3339("2025-06-30T23:59:59.25+08:00");
    EXPECT_EQ(halvoran::core::dump_record(update_info_from(offer).to_value()),
              R"({"version":"0.3.0","body":"Fixes","date":"2025-06-30 23:59:59.25 +08:00:00"})");
}

// Writes each kind of outcome as text and parses it again; the failure count and the answer must
// both survive the trip.
TEST(UpdateCheck, TheCheckProgramsAnswerReadsBackAsWritten) {
    // The notes hold quotes and a line break to exercise escaping, and the date has a one-digit
    // hour, the form in which the updater prints 08:03.
    DesktopUpdateInfo dated{"0.3.0", "Fixes \"quoted\"\nand more",
                            "2025-01-05 8:03:00.0 +00:00:00"};
    // An offer after two failed feeds, an offer with null notes and date, no update after one
    // failure, and the case in which the four feeds failed.
    const std::vector<UpdateCheckOutcome> outcomes = {
        {std::optional<DesktopUpdateInfo>(dated), 2},
        {std::optional<DesktopUpdateInfo>(DesktopUpdateInfo{"0.3.0", std::nullopt, std::nullopt}),
         0},
        {std::optional<DesktopUpdateInfo>(), 1},
        {std::unexpected(std::string(ALL_FEEDS_FAILED)), 4},
    };
    for (const auto& outcome : outcomes) {
        const auto text = outcome_text(outcome);
        SCOPED_TRACE(text);
        // The outcome must stay on one line even though the notes contain a line break; the parser
        // is then given the text with a newline at its end, which it has to accept.
        EXPECT_EQ(text.find('\n'), std::string::npos);
        const auto back = parse_outcome_text(text + "\n");
        ASSERT_TRUE(back);
        EXPECT_EQ(back->failed_feeds, outcome.failed_feeds);
        ASSERT_EQ(back->answer.has_value(), outcome.answer.has_value());
        // The answer has two levels: an error when the check failed, otherwise an optional that is
        // empty for no update. Both levels must be tested before the offer is dereferenced.
        if (!outcome.answer) {
            EXPECT_EQ(back->answer.error(), ALL_FEEDS_FAILED);
        } else if (!*outcome.answer) {
            EXPECT_FALSE(*back->answer);
        } else {
            ASSERT_TRUE(*back->answer);
            EXPECT_EQ((*back->answer)->to_value(), (*outcome.answer)->to_value());
        }
    }
    EXPECT_EQ(outcome_text(outcomes[2]), R"({"failed_feeds":1,"update":null})");
}

// The parser is strict about shape: it refuses missing, extra or wrongly typed keys, an empty
// version, negative, fractional or oversized counts, an error text other than the known one, an
// error beside an update, and text after the object.
TEST(UpdateCheck, TheShellTakesNothingButACheckAnswerFromTheCheckProgram) {
    for (
        const char* text : {
            "",
            "{}",
            "null",
            "not json",
            R"({"failed_feeds":1})",
            R"({"failed_feeds":-1,"update":null})",
            R"({"failed_feeds":1.5,"update":null})",
            R"({"failed_feeds":"1","update":null})",
            R"({"failed_feeds":1000000,"update":null})",
            R"({"failed_feeds":0,"update":null,"error":"could not check any download server for updates"})",
            R"({"failed_feeds":4,"error":"anything a program might print"})",
            R"({"failed_feeds":0,"update":{"version":"0.3.0","body":null}})",
            R"({"failed_feeds":0,"update":{"version":"","body":null,"date":null}})",
            R"({"failed_feeds":0,"update":{"version":3,"body":null,"date":null}})",
            R"({"failed_feeds":0,"update":{"version":"0.3.0","body":1,"date":null}})",
            R"({"failed_feeds":0,"update":{"version":"0.3.0","body":null,"date":null,"url":"x"}})",
            R"({"failed_feeds":0,"update":"0.3.0"})",
            R"({"failed_feeds":0,"update":null} trailing)",
        }) {
        EXPECT_FALSE(parse_outcome_text(text)) << text;
    }
}

// Text that does not parse as a URL gives ENDPOINT_INVALID, while a well-formed URL with a scheme
// other than https gives ENDPOINT_REFUSED. Callers can therefore tell a malformed feed from a
// forbidden one.
TEST(UpdateCheck, AddressesThatAreNotHttpsNeverReachTheNetwork) {
    const auto config = compiled_in_updater_config();
    const std::vector<std::pair<std::string, std::string_view>> cases = {
        {"not a url", ENDPOINT_INVALID},
        {"", ENDPOINT_INVALID},
        {"http://127.0.0.1:9/desktop/latest.json", ENDPOINT_REFUSED},
        {"file:///etc/passwd", ENDPOINT_REFUSED},
        {"ftp://127.0.0.1/latest.json", ENDPOINT_REFUSED},
    };
    for (const auto& [url, text] : cases) {
        SCOPED_TRACE(url);
        const auto answer = check_update_candidate(config, url, false);
        ASSERT_TRUE(std::holds_alternative<CandidateError>(answer));
        EXPECT_EQ(std::get<CandidateError>(answer).text, text);
    }
    // The address is a valid https one here, so the result comes from the running version: if it
    // cannot be parsed there is nothing to compare a feed with, and the updater does not start.
    auto unbuildable = config;
    unbuildable.current_version = "not a version";
    const auto answer = check_update_candidate(unbuildable, "https://127.0.0.1:9/x.json", false);
    EXPECT_EQ(std::get<CandidateError>(answer).text, UPDATER_NOT_STARTED);
}

// The shell log of this test process, opened once, and the "shell.error" lines written to it.
size_t shell_error_lines() {
    // Both statics are initialised on the first call only, the directory before the log that is
    // opened in it. Later calls read the same growing file, which is why callers compare counts
    // and not absolute values.
    static ScratchDir dir;
    static const bool opened =
        halvoran::core::init_shell_log(dir.path(), "0.2.193", "linux", "test");
    EXPECT_TRUE(opened);
    size_t count = 0;
    const auto text = read_file(dir.path() / "halvoran-shell.log");
    size_t start = 0;
    // The log holds one JSON object per line. Each line is cut out up to its newline and parsed,
    // so a malformed line makes the calling test fail with a parse exception.
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        const auto line = nlohmann::json::parse(text.substr(start, end - start));
        // Lines for other events are passed over. An error line must carry the candidate failure
        // text, so an unrelated shell error cannot be counted as a failed feed unnoticed.
        if (line["event"] == "shell_error") {
            EXPECT_EQ(line["message"], CANDIDATE_FAILED_LOG);
            ++count;
        }
        start = end + 1;
    }
    return count;
}

// Owns the scratch directory, certificates and server for one test. The directory is declared
// first and so destroyed last, after the server and the certificates kept under it.
class FeedServerTest : public ::testing::Test {
  protected:
    // Without test CA support the client could not be made to trust the local server, so the tests
    // are skipped. The error baseline is read last, and the test body then sees only its own
    // lines.
    void SetUp() override {
        if (!halvoran::updater_download::test_ca_supported())
            GTEST_SKIP() << "configure with -DHALVORAN_TEST_UPDATE_CA=ON";
        certificates_ = std::make_unique<TestCertificates>(scratch_.path() / "pki");
        server_ = std::make_unique<HttpsTestServer>(*certificates_);
        config_ = compiled_in_updater_config();
        config_.transfer.test_ca_file = certificates_->ca_file();
        errors_before_ = shell_error_lines();
    }

    void serve(const std::string& path, int status, std::string body) {
        // Status and body are captured by value because the handler runs when a request arrives,
        // after this function has returned and its arguments are gone.
        server_->route(path, [status, body](const HttpRequest&, Connection& conn) {
            respond(conn, status, body);
        });
    }

    std::vector<std::string> feeds(std::initializer_list<const char*> paths) const {
        std::vector<std::string> urls;
        for (const char* path : paths) urls.push_back(server_->url(path));
        return urls;
    }

    size_t new_error_lines() const { return shell_error_lines() - errors_before_; }

    ScratchDir scratch_;
    std::unique_ptr<TestCertificates> certificates_;
    std::unique_ptr<HttpsTestServer> server_;
    UpdaterConfig config_;
    size_t errors_before_ = 0;
};

// A feed that answers with the running version settles the check: the later feeds offer 9.0.0, yet
// the result is no update and the server has seen a single request.
TEST_F(FeedServerTest, AFeedWithTheRunningVersionStopsAtTheFirstFeed) {
    serve("/a", 200, feed("0.2.193", BOTH_ENTRIES));
    for (const char* path : {"/b", "/c", "/d"}) serve(path, 200, feed("9.0.0", BOTH_ENTRIES));
    const auto answer = run_update_check(config_, feeds({"/a", "/b", "/c", "/d"}));
    // The first assertion says the check itself succeeded, the second that it holds no offer.
    // Testing only one of them would confuse no update with a failed check.
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);
    ASSERT_EQ(server_->requests().size(), 1u);
    const auto request = server_->requests()[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("accept"), "application/json");
    EXPECT_EQ(new_error_lines(), 0u);
}

// Whether a library whose file name contains `name` is mapped into this process now.
bool mapped(std::string_view name) {
    // The kernel lists mapped files in /proc/self/maps, so this sees the library however it was
    // loaded, independently of what curl_loaded reports.
    return read_file("/proc/self/maps").find(name) != std::string::npos;
}

// Three rounds show that unloading after a check does not spoil the next one. Both the updater's
// own flag and the process map are checked, since the flag alone could be wrong.
TEST_F(FeedServerTest, LibcurlIsLoadedForACheckOnlyAndEachCheckLoadsItAgain) {
    serve("/offer", 200, feed("0.3.0", BOTH_ENTRIES));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const auto answer = run_update_check(config_, feeds({"/offer"}));
        ASSERT_TRUE(answer && *answer);
        EXPECT_EQ((*answer)->version, "0.3.0");
        EXPECT_FALSE(halvoran::updater_download::curl_loaded());
        EXPECT_FALSE(mapped("libcurl"));
    }
    // A candidate check on its own, as the install flow makes it, leaves nothing loaded either.
    EXPECT_TRUE(std::holds_alternative<UpdateOffer>(
        check_update_candidate(config_, server_->url("/offer"), false)));
    EXPECT_FALSE(mapped("libcurl"));
}

// The hanging route pauses for 60 seconds, far beyond the time-out, so the client must be the one
// to give up. The feed is first checked alone for its error text, then as the head of a list.
TEST_F(FeedServerTest, AFeedThatHangsGivesWayToTheNextAfterTwelveSeconds) {
    server_->route("/hang", [](const HttpRequest&, Connection& conn) {
        conn.pause(std::chrono::seconds(60));
    });
    serve("/offer", 200, feed("0.3.0", BOTH_ENTRIES));
    const auto hung = check_update_candidate(config_, server_->url("/hang"), false);
    ASSERT_TRUE(std::holds_alternative<CandidateError>(hung));
    EXPECT_EQ(std::get<CandidateError>(hung).text, CHECK_TIMED_OUT);

    const auto started = std::chrono::steady_clock::now();
    const auto answer = run_update_check(config_, feeds({"/hang", "/offer", "/c", "/d"}));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ((*answer)->version, "0.3.0");
    // The lower bound leaves 100 ms for clock and scheduling differences around the twelve-second
    // limit.
    EXPECT_GE(took, std::chrono::milliseconds(11'900));
    EXPECT_LT(took, std::chrono::seconds(20));  // not two time-outs
    // Two hung checks were made in this test, one direct and one through the list, but only one
    // line appears: the log line comes with run_update_check, not with a single candidate check.
    EXPECT_EQ(new_error_lines(), 1u);
    EXPECT_TRUE(server_->requests_for("/c").empty());
}

// Each route fails in its own way: a server error, a missing file, truncated JSON and a valid feed
// with no entry for this platform. The check must try all four before it rejects.
TEST_F(FeedServerTest, FourFailuresLeaveFourErrorLinesAndTheRejection) {
    serve("/500", 500, "oops");
    serve("/404", 404, "none");
    serve("/broken", 200, "{\"version\":");
    // The version is newer but only a Windows entry exists. This counts as a failed feed, with a
    // log line of its own, and not as no update.
    serve("/none-for-us", 200, feed("0.3.0", R"({"windows-x86_64":{"url":"u","signature":"s"}})"));
    const auto answer =
        run_update_check(config_, feeds({"/500", "/404", "/broken", "/none-for-us"}));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), ALL_FEEDS_FAILED);
    EXPECT_EQ(new_error_lines(), 4u);
    EXPECT_EQ(server_->requests().size(), 4u);
}

// Follows the fields of a feed into the offer and then into the record for the user interface,
// first with the optional ones absent and then with notes and a publication date.
TEST_F(FeedServerTest, OffersCarryWhatTheFeedGave) {
    serve("/bare", 200,
          feed("0.3.0", R"({"linux-x86_64":{"url":"https://dl/p","signature":"c2ln"}})"));
    const auto bare = check_update_candidate(config_, server_->url("/bare"), false);
    ASSERT_TRUE(std::holds_alternative<UpdateOffer>(bare));
    const auto& offer = std::get<UpdateOffer>(bare);
    EXPECT_EQ(offer.target, "linux-x86_64");
    EXPECT_EQ(offer.download_url, "https://dl/p");
    EXPECT_EQ(offer.signature, "c2ln");
    EXPECT_TRUE(offer.installer_arguments.empty());
    EXPECT_EQ(halvoran::core::dump_record(update_info_from(offer).to_value()),
              R"({"version":"0.3.0","body":null,"date":null})");

    serve(
        "/dated", 200,
        feed("0.3.0-rc.1", BOTH_ENTRIES, R"(,"notes":"Faster","pub_date":"2025-01-05T08:03:00Z")"));
    const auto info = run_update_check(config_, feeds({"/dated"}));
    ASSERT_TRUE(info && *info);
    EXPECT_EQ(
        halvoran::core::dump_record((*info)->to_value()),
        R"({"version":"0.3.0-rc.1","body":"Faster","date":"2025-01-05 8:03:00.0 +00:00:00"})");

    // An older version and 204 are both "no update".
    serve("/older", 200, feed("0.2.192", BOTH_ENTRIES));
    // The body is empty, so the status alone has to give the answer; an attempt to parse it as a
    // feed would turn this into an error.
    serve("/204", 204, "");
    EXPECT_TRUE(std::holds_alternative<NoUpdate>(
        check_update_candidate(config_, server_->url("/older"), false)));
    EXPECT_TRUE(std::holds_alternative<NoUpdate>(
        check_update_candidate(config_, server_->url("/204"), false)));
}

// The entry the package tool refused as not one to install here is no update, on every feed,
// until the feed's version or signature changes; the record reads back as written and a
// damaged one is no record.
TEST_F(FeedServerTest, TheEntryThePackageToolRefusedIsNotOfferedAgain) {
    serve("/offer", 200,
          feed("0.3.0", R"({"linux-x86_64":{"url":"https://dl/p","signature":"c2ln"}})"));
    const RefusedOffer refused{"0.3.0", "c2ln", "the package is version 0.2.1, which is not newer",
                               1700000000};
    // The cases below use the record that was read back, not the one built by hand, so the match
    // also proves that version and signature survive writing and parsing.
    const auto record = parse_refused_offer(refused_offer_text(refused));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->reason, refused.reason);
    EXPECT_EQ(record->refused_unix, 1700000000u);
    struct Case {
        const char* name;
        RefusedOffer refused;
        bool offered;
    };
    // Each later case changes one half of the pair: first the signature, then the version. Either
    // difference is enough for the feed's entry to be offered again.
    const Case cases[] = {
        {"the same entry", *record, false},
        {"the feed now signs another package", {"0.3.0", "b3RoZXI=", "", 0}, true},
        {"the feed now offers another version", {"0.2.194", "c2ln", "", 0}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = config_;
        config.refused = c.refused;
        const auto answer = check_update_candidate(config, server_->url("/offer"), false);
        EXPECT_EQ(std::holds_alternative<UpdateOffer>(answer), c.offered);
        EXPECT_EQ(std::holds_alternative<NoUpdate>(answer), !c.offered);
        // The same feed is listed twice, so a refused entry is also met through the list. The
        // check still has to succeed, with no offer in it, because a refusal is no update and not
        // a failed feed.
        const auto check = run_update_check(config, feeds({"/offer", "/offer"}));
        ASSERT_TRUE(check);
        EXPECT_EQ(check->has_value(), c.offered);
    }
    // Besides empty input and missing keys, a different schema, a repeated version key and an
    // empty version are rejected. A record read loosely could hold back an offer that was not
    // refused.
    for (const char* damaged :
         {"", "{}",
          R"({"schema":"halvoran.desktop-update-refused/v2","version":"0.3.0",)"
          R"("signature":"c2ln","reason":"","refused_unix":1})",
          R"({"schema":"halvoran.desktop-update-refused/v1","version":"0.3.0","version":"0.3.1",)"
          R"("signature":"c2ln","reason":"","refused_unix":1})",
          R"({"schema":"halvoran.desktop-update-refused/v1","version":"","signature":"c2ln",)"
          R"("reason":"","refused_unix":1})"})
        EXPECT_FALSE(parse_refused_offer(damaged)) << damaged;
}

// The flag passed to check_update_candidate decides whether the installer gets the restore
// argument. The exact match on one element also catches a duplicate.
TEST_F(FeedServerTest, TheRestoreArgumentIsAddedOnceAndOnlyWhenAsked) {
    serve("/offer", 200, feed("0.3.0", BOTH_ENTRIES));
    const auto restoring = check_update_candidate(config_, server_->url("/offer"), true);
    ASSERT_TRUE(std::holds_alternative<UpdateOffer>(restoring));
    EXPECT_THAT(std::get<UpdateOffer>(restoring).installer_arguments,
                ::testing::ElementsAre("/HALVORAN_RESTORE_TUNNEL=1"));
    const auto plain = check_update_candidate(config_, server_->url("/offer"), false);
    EXPECT_TRUE(std::get<UpdateOffer>(plain).installer_arguments.empty());
}

TEST_F(FeedServerTest, InsecureAndUnusableFeedsAreSkipped) {
    serve("/offer", 200, feed("0.3.0", BOTH_ENTRIES));
    // The notes alone are MAX_FEED_BYTES long, so with the JSON around them the body is certain to
    // exceed the limit.
    serve("/huge", 200,
          feed("0.3.0", BOTH_ENTRIES,
               fmt::format(R"(,"notes":"{}")", std::string(MAX_FEED_BYTES, 'n'))));
    server_->route("/to-http", [this](const HttpRequest&, Connection& conn) {
        respond(conn, 302, "",
                {fmt::format("Location: http://127.0.0.1:{}/offer", server_->port())});
    });
    // The usable feed comes last, so an offer can only be reached by skipping the plain http
    // address, the oversized feed and the redirect to http, each of which leaves one error line.
    const std::vector<std::string> list = {
        fmt::format("http://127.0.0.1:{}/offer", server_->port()), server_->url("/huge"),
        server_->url("/to-http"), server_->url("/offer")};
    const auto answer = run_update_check(config_, list);
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ((*answer)->version, "0.3.0");
    EXPECT_EQ(new_error_lines(), 3u);
    EXPECT_EQ(server_->requests_for("/offer").size(),
              1u);  // neither the http feed nor the redirect reached it
    EXPECT_EQ(std::get<CandidateError>(check_update_candidate(config_, list[0], false)).text,
              ENDPOINT_REFUSED);
    EXPECT_EQ(std::get<CandidateError>(check_update_candidate(config_, list[1], false)).text,
              METADATA_UNUSABLE);
}

// The stranger serves a perfectly good offer, so only its certificate can make the check fail. The
// error is the same METADATA_UNUSABLE text that an oversized feed gives.
TEST_F(FeedServerTest, AnUntrustedServerIsAFailedFeed) {
    HttpsTestServer stranger(*certificates_, halvoran::testing::ServerCert::unknown_ca);
    stranger.route("/offer", [](const HttpRequest&, Connection& conn) {
        respond(conn, 200, feed("0.3.0", BOTH_ENTRIES));
    });
    const auto answer = check_update_candidate(config_, stranger.url("/offer"), false);
    ASSERT_TRUE(std::holds_alternative<CandidateError>(answer));
    EXPECT_EQ(std::get<CandidateError>(answer).text, METADATA_UNUSABLE);
}

}  // namespace
