/*
 * Checks the package download from the parsing of response headers to the bytes left in the cache
 * file. Tests without a server cover Content-Range, error texts, cache names and the rule that
 * ends a piece. The DownloadTest fixture then serves a package over HTTPS, and each test registers
 * a route, may place a partial file in the cache, calls download and compares the result with the
 * file, the Range headers sent and the progress recorded. A failed attempt is normally repeated up
 * to five in all, each resuming from the length on disk, so what one attempt leaves there decides
 * what the next one requests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>

#include <fmt/format.h>

#include "platform/child_process.h"
#include "tools/https_test_server.h"
#include "tools/test_package.h"
#include "updater/updater_test_support.h"
#include "updater_download/update_download.h"

namespace {
using namespace halvoran::updater_download;
using namespace halvoran::updater_test;
using halvoran::testing::Connection;
using halvoran::testing::HttpRequest;
using halvoran::testing::HttpsTestServer;
using halvoran::testing::make_test_package;
using halvoran::testing::respond;
using halvoran::testing::respond_head;
using halvoran::testing::ServerCert;
using halvoran::testing::TestCertificates;

// The form is strict in unit, case and spacing, but a plus sign before a number is accepted. The
// last byte may not precede the first and must lie below the total, so 0-9/9 fails while 0-0/1
// passes. The largest 64-bit value is still read; one more overflows and is refused.
TEST(ContentRange, ParsesOnlyTheStrictForm) {
    const std::vector<std::pair<std::string_view, std::optional<ContentRange>>> cases = {
        {"bytes 1000-4999/5000", ContentRange{1000, 5000}},
        {"bytes 0-9/*", ContentRange{0, std::nullopt}},
        {"bytes +0-9/10", ContentRange{0, 10}},
        {"bytes 0-0/1", ContentRange{0, 1}},
        {"bytes 5-4/10", std::nullopt},
        {"bytes 0-9/9", std::nullopt},
        {"bytes 0-9/abc", std::nullopt},
        {"bytes=0-9/10", std::nullopt},
        {"bytes 0-9", std::nullopt},
        {"Bytes 0-9/10", std::nullopt},
        {"bytes  0-9/10", std::nullopt},
        {"bytes +-9/10", std::nullopt},
        {"bytes 0-+/10", std::nullopt},
        {"bytes -9/10", std::nullopt},
        {"bytes 0-9/+", std::nullopt},
        {"bytes 0-18446744073709551615/*", ContentRange{0, std::nullopt}},
        {"bytes 0-18446744073709551616/*", std::nullopt},
        {"bytes 0-9/10 ", std::nullopt},
        {"", std::nullopt},
        {"bytes ", std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(parse_content_range(value), expected);
    }
    // This is the form a 416 answer uses: no range, only the full length. It confirms the cache
    // only when that length equals the given one, so 999 against 1000 does not.
    EXPECT_TRUE(confirms_complete_length("bytes */1000", 1000));
    EXPECT_TRUE(confirms_complete_length("bytes */+1000", 1000));
    EXPECT_FALSE(confirms_complete_length("bytes */999", 1000));
    // A missing number must not be read as zero, or it would confirm an empty file as complete.
    EXPECT_FALSE(confirms_complete_length("bytes */", 0));
    EXPECT_FALSE(confirms_complete_length("bytes 0-999/1000", 1000));
}

// The kind selects the sentence and the detail follows it, except for too_large, whose text is
// complete in itself. An unassigned status such as 799 still gets a phrase.
TEST(DownloadErrors, DisplayTextsAndStatusPhrases) {
    EXPECT_EQ(http_status_text(503), "HTTP 503 Service Unavailable");
    EXPECT_EQ(http_status_text(404), "HTTP 404 Not Found");
    EXPECT_EQ(http_status_text(799), "HTTP 799 <unknown status code>");
    EXPECT_EQ(format_download_error({DownloadErrorKind::network, "HTTP 503 Service Unavailable"}),
              "network transfer failed: HTTP 503 Service Unavailable");
    EXPECT_EQ(format_download_error({DownloadErrorKind::invalid_response, "HTTP 404 Not Found"}),
              "download server response was invalid: HTTP 404 Not Found");
    EXPECT_EQ(format_download_error({DownloadErrorKind::cache, "No space left on device"}),
              "update cache failed: No space left on device");
    EXPECT_EQ(format_download_error({DownloadErrorKind::too_large, ""}),
              "update package exceeds 512 MiB");
}

// The name joins the cleaned version, the platform and the SHA-256 of the signature, so packages
// with the same version but different signatures do not share a partial file.
TEST(UpdateCache, FileNamesFollowVersionAndSignature) {
    EXPECT_EQ(sanitize_cache_version("1.2.3+build/7"), "1.2.3_build_7");
    EXPECT_EQ(sanitize_cache_version("0.3.0-rc.1_x"), "0.3.0-rc.1_x");
    // The two escaped characters take two and three bytes in UTF-8. Replacing byte by byte would
    // give five underscores instead of two.
    EXPECT_EQ(sanitize_cache_version("1.0.0-\xc3\xa9t\xe2\x82\xac"),
              "1.0.0-_t_");  // one "_" per character
    // Dots are kept but slashes are replaced, so a version cannot add a directory level to the
    // cache path.
    EXPECT_EQ(sanitize_cache_version("../../x"), ".._.._x");
    // SHA-256 of "abc".
    EXPECT_EQ(update_cache_file_name("0.3.0", "abc"),
              "desktop-0.3.0-linux-x86_64-"
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.part");

    ScratchDir scratch;
    // Asking for the path also creates the cache directory and its updates folder; neither exists
    // before this call.
    const auto path = update_cache_file_path(scratch.path() / "cache", "0.3.0", "abc");
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(path->parent_path(), scratch.path() / "cache" / "updates");
    EXPECT_TRUE(std::filesystem::is_directory(path->parent_path()));
    EXPECT_EQ(update_cache_file_path(std::nullopt, "0.3.0", "abc").error(), CACHE_DIR_UNAVAILABLE);
    // A regular file stands where the cache directory should be, so the updates folder cannot be
    // created and the call must return the file system error.
    write_file(scratch.path() / "file", "x");
    const auto blocked = update_cache_file_path(scratch.path() / "file", "0.3.0", "abc");
    ASSERT_FALSE(blocked);
    EXPECT_THAT(blocked.error(), ::testing::StartsWith("update cache failed: "));
}

TEST(UpdateCache, ReadingTheCompleteFile) {
    ScratchDir scratch;
    const auto file = scratch.path() / "p.part";
    write_file(file, "package");
    EXPECT_EQ(read_cached_update_package(file), "package");
    // Growing the file by truncate sets its length without writing the data. The size limit can be
    // tested one byte over 512 MiB at almost no cost in disk space.
    ASSERT_EQ(::truncate(file.c_str(), MAX_UPDATE_PACKAGE_BYTES + 1), 0);  // sparse
    EXPECT_EQ(read_cached_update_package(file).error().kind, DownloadErrorKind::too_large);
    // Reading only reports the excess and leaves the file in place; a download that finds such a
    // file removes it.
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(read_cached_update_package(scratch.path() / "none").error().kind,
              DownloadErrorKind::cache);
}

// A copy of one progress report with default equality, so that tests can compare whole reports at
// once.
struct Progress {
    uint64_t downloaded;
    std::optional<uint64_t> total;
    std::optional<uint8_t> percent;
    bool operator==(const Progress&) const = default;
};

// Holds one server, one cache file and one package per test. The progress list is not cleared
// between downloads, so a test that makes several sees the reports of all of them together.
class DownloadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test_ca_supported()) GTEST_SKIP() << "configure with -DHALVORAN_TEST_UPDATE_CA=ON";
        certificates_ = std::make_unique<TestCertificates>(scratch_.path() / "pki");
        server_ = std::make_unique<HttpsTestServer>(*certificates_);
        cache_file_ = scratch_.path() / "updates" / "desktop-0.3.0.part";
        std::filesystem::create_directories(cache_file_.parent_path());
        // With 5000 bytes the percentages are easy to follow: 1000 cached bytes are 20 %. Handlers
        // read package_ when a request arrives, so a test may replace it after SetUp.
        package_ = make_test_package(5000);
        // Resumes honouring the range, the whole package without one.
        server_->route("/ranged", [this](const HttpRequest& request, Connection& conn) {
            serve_range(request, conn, fmt::format("/{}", package_.size()));
        });
        server_->route("/full", [this](const HttpRequest&, Connection& conn) {
            respond(conn, 200, package_);
        });
    }

    void serve_range(const HttpRequest& request, Connection& conn, const std::string& total) {
        const auto start = request.range_start();
        // A request without a range gets the whole package with status 200, as a first attempt on
        // an empty cache expects.
        if (!start) return respond(conn, 200, package_);
        respond(conn, 206, std::string_view(package_).substr(*start),
                {fmt::format("Content-Range: bytes {}-{}{}", *start, package_.size() - 1, total)});
    }

    // Short time-outs keep a failing test from hanging, and the CA file makes the client trust the
    // fixture's server.
    TransferSettings settings(
        std::chrono::milliseconds read_timeout = std::chrono::seconds(5)) const {
        TransferSettings s;
        s.connect_timeout = std::chrono::seconds(5);
        s.read_timeout = read_timeout;
        s.test_ca_file = certificates_->ca_file();
        return s;
    }

    std::expected<DownloadedPackage, UpdateDownloadError> download(
        const std::string& path, std::chrono::milliseconds read_timeout = std::chrono::seconds(5)) {
        return download_url(server_->url(path), read_timeout);
    }

    // Builds a new client for each call and destroys it on return, so nothing of a connection
    // carries over from one download to the next; only the cache file does.
    std::expected<DownloadedPackage, UpdateDownloadError> download_url(
        const std::string& url, std::chrono::milliseconds read_timeout = std::chrono::seconds(5)) {
        auto client = build_update_http_client(settings(read_timeout));
        if (!client) return std::unexpected(client.error());
        // The callback appends under the mutex. Tests read the list without it, which is fine
        // because they do so after the download has returned.
        return download_update_package(*client, url, cache_file_, [this](const auto& p) {
            std::lock_guard lock(mutex_);
            // The percentage is taken from the serialised record, so tests check the value that
            // consumers of the record receive; null becomes an empty optional.
            const auto value = p.to_value();
            progress_.push_back(
                {p.downloaded, p.total,
                 value["percent"].is_null()
                     ? std::nullopt
                     : std::optional<uint8_t>(value["percent"].template get<uint8_t>())});
        });
    }

    // One entry per request in order of arrival, empty where no Range header was sent. The list
    // therefore shows both the number of attempts and the offset each one asked for.
    std::vector<std::optional<std::string>> ranges_sent(const std::string& path) const {
        std::vector<std::optional<std::string>> ranges;
        for (const auto& request : server_->requests_for(path))
            ranges.push_back(request.header("range"));
        return ranges;
    }

    std::string on_disk() const { return read_file(cache_file_); }

    ScratchDir scratch_;
    std::unique_ptr<TestCertificates> certificates_;
    std::unique_ptr<HttpsTestServer> server_;
    std::filesystem::path cache_file_;
    std::string package_;
    std::mutex mutex_;
    std::vector<Progress> progress_;
};

TEST_F(DownloadTest, FreshDownloadWritesFromByteZeroWithProgress) {
    const auto result = download("/ranged");
    ASSERT_TRUE(result) << format_download_error(result.error());
    EXPECT_EQ(result->path, cache_file_);
    EXPECT_EQ(result->size, 5000u);
    EXPECT_EQ(on_disk(), package_);
    // Matching a single empty element proves two things: there was one request, and it carried no
    // Range header.
    EXPECT_THAT(ranges_sent("/ranged"), ::testing::ElementsAre(std::nullopt));
    const auto request = server_->requests_for("/ranged").at(0);
    EXPECT_EQ(request.header("accept"), "application/octet-stream");
    EXPECT_EQ(request.header("user-agent"), "Halvoran-Desktop-Updater/1");
    EXPECT_EQ(request.method, "GET");
    ASSERT_GE(progress_.size(), 2u);
    // The first report comes before any data, with 0 of 5000 bytes, and the last one carries the
    // full size.
    EXPECT_EQ(progress_.front(), (Progress{0, 5000, 0}));
    EXPECT_EQ(progress_.back(), (Progress{5000, 5000, 100}));
    // Strict growth rules out both a repeated report and a step backwards.
    for (size_t i = 1; i < progress_.size(); ++i)
        EXPECT_GT(progress_[i].downloaded, progress_[i - 1].downloaded);
    // The client has gone, and libcurl with it.
    EXPECT_FALSE(curl_loaded());
}

// A piece is written and reported when it is complete, so this rule sets both the size of the
// writes and the number of progress reports.
TEST(DownloadPieces, APieceEndsAtItsLimitOrAtTheNextWholePercent) {
    constexpr uint64_t MiB = 1024 * 1024;
    // The bytes already in the file, those gathered since the last write and the announced length,
    // if there is one.
    struct Case {
        uint64_t written, gathered;
        std::optional<uint64_t> total;
        bool complete;
    };
    // With 100 MiB one percent is 1 MiB. From 1 MiB + 5, gathering 1 MiB - 6 ends one byte short
    // of 2 MiB and stays at 1 %; one byte more reaches 2 % and completes the piece. With 1000 MiB
    // a percent is 10 MiB, so the 4 MiB limit comes first.
    const std::vector<Case> cases = {
        {0, 16384, 100 * MiB, false},               // 0 % still
        {0, MiB - 1, 100 * MiB, false},
        {0, MiB, 100 * MiB, true},                  // reaches 1 %
        {MiB + 5, MiB - 6, 100 * MiB, false},       // 1 % until 2 MiB
        {MiB + 5, MiB - 5, 100 * MiB, true},
        {99 * MiB, MiB, 100 * MiB, true},           // 100 %
        {0, 4 * MiB - 1, 1000 * MiB, false},
        {0, 4 * MiB, 1000 * MiB, true},             // the limit before the percent
        {0, 4 * MiB - 1, std::nullopt, false},      // no total: only the limit
        {0, 4 * MiB, std::nullopt, true},
        {0, 10, 0, false},                          // a total of 0 has no percentage
        {0, 10, 5, true},                           // past a total that was too small
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} + {} of {}", c.written, c.gathered,
                                 c.total ? std::to_string(*c.total) : "?"));
        EXPECT_EQ(piece_is_complete(c.written, c.gathered, c.total), c.complete);
    }
}

TEST_F(DownloadTest, EveryWholePercentIsReportedOnceInPiecesLargerThanTheTransportsOwn) {
    // 3 MiB over TLS: the transport hands over 16 KiB at a time, about two of them a percent.
    package_ = make_test_package(3 * 1024 * 1024);
    // One percent is about 31,457 bytes, more than a 16 KiB portion, so no portion can jump over a
    // whole percent and each of them can be reported.
    const auto result = download("/full");
    ASSERT_TRUE(result) << format_download_error(result.error());
    EXPECT_EQ(on_disk(), package_);
    std::vector<int> percents;
    // A report without a percentage is entered as -1, which cannot occur in the expected list and
    // so fails the comparison.
    for (const auto& p : progress_) percents.push_back(p.percent.value_or(-1));
    std::vector<int> every(101);
    for (int i = 0; i <= 100; ++i) every[i] = i;
    // Equality with the full list from 0 to 100 excludes gaps, repeats and a wrong order in one
    // check.
    EXPECT_EQ(percents, every);
    EXPECT_EQ(progress_.back(), (Progress{package_.size(), package_.size(), 100}));
}

// Without a length only the 4 MiB limit ends a piece. The 9 MiB package is reported at 0, 4, 8 and
// 9 MiB, and the last 1 MiB is written because the body has ended, not because the piece was full.
TEST_F(DownloadTest, WithoutATotalPiecesAreLargeAndTheLastOneIsWritten) {
    package_ = make_test_package(9 * 1024 * 1024);
    server_->route("/unsized", [this](const HttpRequest&, Connection& conn) {
        respond(conn, 200, package_, {}, /*content_length=*/false);
    });
    ASSERT_TRUE(download("/unsized"));
    EXPECT_EQ(on_disk(), package_);
    std::vector<uint64_t> lengths;
    for (const auto& p : progress_) lengths.push_back(p.downloaded);
    EXPECT_THAT(lengths, ::testing::ElementsAre(0, DOWNLOAD_PIECE_BYTES, 2 * DOWNLOAD_PIECE_BYTES,
                                              package_.size()));
}

TEST_F(DownloadTest, EveryByteOfABrokenBodyReachesTheCacheFile) {
    // A piece is still being gathered when the body breaks off: it is written all the same, so
    // the next attempt resumes from every byte received.
    package_ = make_test_package(9 * 1024 * 1024);
    // One percent of 9 MiB is about 94,372 bytes, so 1,049,576 bytes end a little past 11 % and
    // leave an unfinished piece in memory when the connection closes.
    const size_t sent = 1024 * 1024 + 1000;
    server_->route("/breaks", [&](const HttpRequest&, Connection& conn) {
        respond_head(conn, 200, {fmt::format("Content-Length: {}", package_.size())});
        conn.write(std::string_view(package_).substr(0, sent));
    });
    const auto result = download("/breaks");
    ASSERT_FALSE(result);
    // The count in the message includes the unfinished piece. The route answers every attempt with
    // status 200 from the start, so the total received does not grow with the retries.
    EXPECT_EQ(result.error(),
              (UpdateDownloadError{DownloadErrorKind::network,
                                   fmt::format("received {} of {} bytes", sent, package_.size())}));
    EXPECT_EQ(on_disk(), package_.substr(0, sent));
}

// The length of the cache file is the offset of the request, and the server's part is appended to
// what is there. Progress starts at the cached 1000 bytes, not at 0.
TEST_F(DownloadTest, ResumesFromTheCachedLength) {
    write_file(cache_file_, package_.substr(0, 1000));
    ASSERT_TRUE(download("/ranged"));
    EXPECT_EQ(on_disk(), package_);
    EXPECT_THAT(ranges_sent("/ranged"), ::testing::ElementsAre("bytes=1000-"));
    EXPECT_EQ(progress_.front(), (Progress{1000, 5000, 20}));
    EXPECT_EQ(progress_.back(), (Progress{5000, 5000, 100}));
}

TEST_F(DownloadTest, A200AnswerToARangeRestartsTheFile) {
    // The cached bytes differ from the package on purpose: if the answer were appended, or the old
    // start were kept, the comparison with the package would fail.
    write_file(cache_file_, std::string(1000, '#'));
    ASSERT_TRUE(download("/full"));
    EXPECT_EQ(on_disk(), package_);
    EXPECT_THAT(ranges_sent("/full"), ::testing::ElementsAre("bytes=1000-"));
    // Progress starts at 0 as well, since a 200 answer brings the whole package and the cached
    // bytes no longer count.
    EXPECT_EQ(progress_.front(), (Progress{0, 5000, 0}));
}

// The range is confirmed but its total is "*". The download must still finish with the right
// bytes, and report neither a total nor a percentage.
TEST_F(DownloadTest, UnknownTotalGivesNoPercentAndNoLengthCheck) {
    server_->route("/star", [this](const HttpRequest& request, Connection& conn) {
        serve_range(request, conn, "/*");
    });
    write_file(cache_file_, package_.substr(0, 1000));
    ASSERT_TRUE(download("/star"));
    EXPECT_EQ(on_disk(), package_);
    for (const auto& p : progress_) {
        EXPECT_EQ(p.total, std::nullopt);
        EXPECT_EQ(p.percent, std::nullopt);
    }
}

// A 206 body may be written only if its header proves that it begins at the cached length.
// Otherwise the bytes would land at the wrong place, so the answer is dropped and the file stays
// untouched for the next attempt.
TEST_F(DownloadTest, UnusableContentRangeIsRetriedFromTheSameOffset) {
    server_->route("/wrong-start", [this](const HttpRequest&, Connection& conn) {
        respond(conn, 206, package_, {"Content-Range: bytes 0-4999/5000"});
    });
    server_->route("/no-content-range", [this](const HttpRequest& request, Connection& conn) {
        // The range can be dereferenced because the loop below puts 1000 bytes into the cache
        // before each download, so each request carries one.
        respond(conn, 206, std::string_view(package_).substr(*request.range_start()));
    });
    server_->route("/binary-content-range", [this](const HttpRequest&, Connection& conn) {
        // The range would fit the cached length; only the control byte at the end makes the header
        // value unusable.
        respond(conn, 206, package_, {"Content-Range: bytes 1000-4999/5000\x01"});
    });
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/wrong-start", "Content-Range starts at 0, expected 1000"},
        {"/no-content-range", "invalid Content-Range "},
        {"/binary-content-range", "invalid Content-Range "},
    };
    for (const auto& [path, detail] : cases) {
        SCOPED_TRACE(path);
        write_file(cache_file_, package_.substr(0, 1000));
        const auto result = download(path);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(),
                  (UpdateDownloadError{DownloadErrorKind::invalid_response, detail}));
        // Each also holds for an empty list, so the count on the next line is needed to prove that
        // five requests were really made.
        EXPECT_THAT(ranges_sent(path), ::testing::Each(::testing::Eq("bytes=1000-")));
        EXPECT_EQ(ranges_sent(path).size(), 5u);
        EXPECT_EQ(on_disk(), package_.substr(0, 1000));
    }
    // No report was made in any of the cases, since no body was accepted.
    EXPECT_TRUE(progress_.empty());
}

// The first attempt leaves 4000 of 5000 bytes, the second asks for the rest from 4000 and
// succeeds. The caller sees one successful call.
TEST_F(DownloadTest, ABodyThatStopsEarlyIsResumedByTheNextAttempt) {
    std::atomic<int> calls{0};
    server_->route("/short", [&](const HttpRequest& request, Connection& conn) {
        if (calls++ == 0) {
            // The head promises 5000 bytes while only 4000 are written; the missing 1000 are what
            // lets the client recognise the early end.
            respond_head(conn, 200, {"Content-Length: 5000"});
            conn.write(std::string_view(package_).substr(0, 4000));
            return;  // the connection closes 1000 bytes short
        }
        serve_range(request, conn, "/5000");
    });
    ASSERT_TRUE(download("/short"));
    EXPECT_EQ(on_disk(), package_);
    EXPECT_THAT(ranges_sent("/short"), ::testing::ElementsAre(std::nullopt, "bytes=4000-"));
}

// The route ignores ranges and answers 200 each time, so every attempt starts the file again. It
// ends with 4000 bytes, not with several partial bodies joined together, and the last attempt's
// count is reported.
TEST_F(DownloadTest, ABodyThatAlwaysStopsEarlyReportsTheCount) {
    server_->route("/always-short", [&](const HttpRequest&, Connection& conn) {
        respond_head(conn, 200, {"Content-Length: 5000"});
        conn.write(std::string_view(package_).substr(0, 4000));
    });
    const auto result = download("/always-short");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              (UpdateDownloadError{DownloadErrorKind::network, "received 4000 of 5000 bytes"}));
    EXPECT_EQ(on_disk(), package_.substr(0, 4000));
}

// A 416 answer can mean that the cache already holds everything or that it is longer than the
// package. Only a stated length equal to the cached one counts as complete.
TEST_F(DownloadTest, Status416ConfirmsOnlyTheCachedLength) {
    server_->route("/416", [](const HttpRequest& request, Connection& conn) {
        // The header says 5000 only to a request from offset 5000. Any other request, including
        // one without a range, is told 999.
        respond(conn, 416, "",
                {fmt::format("Content-Range: bytes */{}",
                             request.range_start().value_or(0) == 5000 ? 5000 : 999)});
    });
    write_file(cache_file_, package_);
    const auto complete = download("/416");
    ASSERT_TRUE(complete);
    EXPECT_EQ(complete->size, 5000u);
    // Nothing was transferred for the complete file, so there is no progress report at all.
    EXPECT_TRUE(progress_.empty());
    EXPECT_EQ(on_disk(), package_);

    // 1,000 bytes while the server says 999: the file goes, the next attempts start from 0.
    write_file(cache_file_, package_.substr(0, 1000));
    const auto rejected = download("/416");
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error(), (UpdateDownloadError{DownloadErrorKind::invalid_response,
                                                     "cached offset is no longer valid"}));
    // The first entry belongs to the complete file. The second download asks from 1000, is
    // refused, deletes the file and makes its four remaining attempts without a range.
    EXPECT_THAT(ranges_sent("/416"),
                ::testing::ElementsAre("bytes=5000-", "bytes=1000-", std::nullopt, std::nullopt,
                                     std::nullopt, std::nullopt));
    EXPECT_FALSE(std::filesystem::exists(cache_file_));
}

// The stated length 0 equals the length of a cache that does not exist. Accepting that match would
// report an empty package as downloaded, so it must fail after five attempts.
TEST_F(DownloadTest, Status416WithoutACachedFileIsNotACompletePackage) {
    server_->route("/416-empty", [](const HttpRequest&, Connection& conn) {
        respond(conn, 416, "", {"Content-Range: bytes */0"});
    });
    const auto result = download("/416-empty");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (UpdateDownloadError{DownloadErrorKind::invalid_response,
                                                   "cached offset is no longer valid"}));
    EXPECT_EQ(server_->requests_for("/416-empty").size(), 5u);
    EXPECT_FALSE(std::filesystem::exists(cache_file_));
}

// A 503 may pass and is tried five times as a network error; a 404 will not change, so it ends the
// call after one request as an invalid response.
TEST_F(DownloadTest, StatusCodesRetriedAndFatal) {
    server_->route("/503",
                   [](const HttpRequest&, Connection& conn) { respond(conn, 503, "busy"); });
    server_->route("/404",
                   [](const HttpRequest&, Connection& conn) { respond(conn, 404, "gone"); });
    // The partial file lets the test see whether an error body such as "busy" is written into the
    // cache or the resume point is lost.
    write_file(cache_file_, package_.substr(0, 1000));

    const auto busy = download("/503");
    ASSERT_FALSE(busy);
    EXPECT_EQ(format_download_error(busy.error()),
              "network transfer failed: HTTP 503 Service Unavailable");
    EXPECT_EQ(server_->requests_for("/503").size(), 5u);

    const auto missing = download("/404");
    ASSERT_FALSE(missing);
    EXPECT_EQ(format_download_error(missing.error()),
              "download server response was invalid: HTTP 404 Not Found");
    EXPECT_EQ(server_->requests_for("/404").size(), 1u);

    // Neither error body reached the cache file.
    EXPECT_EQ(on_disk(), package_.substr(0, 1000));
    EXPECT_TRUE(progress_.empty());
}

// The read time-out limits the wait for the next data, not the length of the transfer. Twelve
// bytes at 250 ms each take three seconds and pass a two-second limit, while a silent pause of 20
// seconds does not.
TEST_F(DownloadTest, ASlowDripSurvivesTheReadTimeoutAndAStallDoesNot) {
    server_->route("/drip", [this](const HttpRequest&, Connection& conn) {
        respond_head(conn, 200, {"Content-Length: 12"});
        for (int i = 0; i < 12; ++i) {
            // The handler stops as soon as the pause or the write reports failure, so it does not
            // go on sending to a connection that has ended.
            if (!conn.pause(std::chrono::milliseconds(250)) || !conn.write(package_.substr(i, 1)))
                return;
        }
    });
    std::atomic<int> calls{0};
    // Only the first request stalls, after 1000 bytes. Later ones are served by range, so the
    // second attempt can finish the file.
    server_->route("/stall", [&](const HttpRequest& request, Connection& conn) {
        if (calls++ == 0) {
            respond_head(conn, 200, {"Content-Length: 5000"});
            conn.write(std::string_view(package_).substr(0, 1000));
            conn.pause(std::chrono::seconds(20));
            return;
        }
        serve_range(request, conn, "/5000");
    });
    // Three seconds of data arriving every quarter second, with a read time-out of two seconds
    // (the time-out also covers the connection's set-up, which a busy machine can slow).
    const auto dripped = download("/drip", std::chrono::milliseconds(2000));
    ASSERT_TRUE(dripped) << format_download_error(dripped.error());
    EXPECT_EQ(on_disk(), package_.substr(0, 12));

    // The 12 bytes of the first download must go, or the first request to the stalling route would
    // carry a range.
    std::filesystem::remove(cache_file_);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(download("/stall", std::chrono::milliseconds(2000)));
    // Sooner than the stall's 20 s: the next attempt took over.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    EXPECT_EQ(on_disk(), package_);
    // The 1000 bytes received before the stall were kept: the second request starts exactly there.
    EXPECT_THAT(ranges_sent("/stall"), ::testing::ElementsAre(std::nullopt, "bytes=1000-"));
}

// The head arrives but no byte of the body does. Every attempt runs into the read time-out, and
// the message states the configured limit, 1500 ms, as 1.5 seconds.
TEST_F(DownloadTest, AStallEveryTimeEndsWithTheReadTimeout) {
    server_->route("/stall-always", [this](const HttpRequest&, Connection& conn) {
        respond_head(conn, 200, {"Content-Length: 5000"});
        conn.pause(std::chrono::seconds(20));
    });
    // Each attempt's time-out also covers its connection's set-up, and each of the five must
    // get as far as its request: short, but not so short that a busy machine's TLS handshake
    // outlasts it.
    const auto result = download("/stall-always", std::chrono::milliseconds(1500));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (UpdateDownloadError{DownloadErrorKind::network,
                                                   "no data received for 1.5 seconds"}));
    EXPECT_EQ(server_->requests_for("/stall-always").size(), 5u);
}

// The limit is tested on three sides: a cache already above it, a body that would cross it, and a
// file of exactly the permitted size.
TEST_F(DownloadTest, TheSizeCapHoldsAtTheStartAndForEveryPiece) {
    // Sparse files stand in for nearly full caches.
    write_file(cache_file_, "");
    ASSERT_EQ(::truncate(cache_file_.c_str(), MAX_UPDATE_PACKAGE_BYTES + 1), 0);
    const auto oversized = download("/ranged");
    ASSERT_FALSE(oversized);
    EXPECT_EQ(format_download_error(oversized.error()), "update package exceeds 512 MiB");
    // An oversized cache file can never become a valid package, so it is removed and the call ends
    // before any request is sent.
    EXPECT_FALSE(std::filesystem::exists(cache_file_));
    EXPECT_TRUE(server_->requests().empty());

    // Ten bytes of room are left and the server sends twenty, so the excess arises while data is
    // coming in and not from the cached length.
    const uint64_t near = MAX_UPDATE_PACKAGE_BYTES - 10;
    server_->route("/grows", [&](const HttpRequest& request, Connection& conn) {
        const auto start = request.range_start().value_or(0);
        respond(conn, 206, std::string(20, 'z'),
                {fmt::format("Content-Range: bytes {}-{}/{}", start, start + 19, start + 20)});
    });
    write_file(cache_file_, "");
    ASSERT_EQ(::truncate(cache_file_.c_str(), near), 0);
    const auto grown = download("/grows");
    ASSERT_FALSE(grown);
    EXPECT_EQ(grown.error().kind, DownloadErrorKind::too_large);
    EXPECT_FALSE(std::filesystem::exists(cache_file_));
    // Exceeding the limit is final: the file is deleted and no second attempt is made, unlike
    // after a broken connection.
    EXPECT_EQ(server_->requests_for("/grows").size(), 1u);

    // A cache of exactly 512 MiB, confirmed by a 416 answer, is accepted; the limit itself is
    // still allowed.
    server_->route("/exact", [](const HttpRequest&, Connection& conn) {
        respond(conn, 416, "",
                {fmt::format("Content-Range: bytes */{}", MAX_UPDATE_PACKAGE_BYTES)});
    });
    write_file(cache_file_, "");
    ASSERT_EQ(::truncate(cache_file_.c_str(), MAX_UPDATE_PACKAGE_BYTES), 0);
    const auto exact = download("/exact");
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->size, MAX_UPDATE_PACKAGE_BYTES);
}

// A redirect is followed only to another https address. The http and file targets must fail
// without creating a cache file, and a plain http start address is refused in the same way.
TEST_F(DownloadTest, RedirectsStayOnHttps) {
    server_->route("/to-https", [this](const HttpRequest&, Connection& conn) {
        respond(conn, 302, "", {"Location: " + server_->url("/full")});
    });
    server_->route("/to-http", [this](const HttpRequest&, Connection& conn) {
        respond(conn, 302, "",
                {fmt::format("Location: http://127.0.0.1:{}/full", server_->port())});
    });
    server_->route("/to-file", [](const HttpRequest&, Connection& conn) {
        respond(conn, 302, "", {"Location: file:///etc/passwd"});
    });
    ASSERT_TRUE(download("/to-https"));
    EXPECT_EQ(on_disk(), package_);
    // The successful download left a full package; without removing it the later checks that no
    // file exists would fail.
    std::filesystem::remove(cache_file_);
    for (const char* path : {"/to-http", "/to-file"}) {
        SCOPED_TRACE(path);
        const auto refused = download(path);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, DownloadErrorKind::network);
        // The detail comes from libcurl and names the protocol, which shows that the scheme was
        // refused and that this was not just a failed connection.
        EXPECT_THAT(refused.error().detail, ::testing::HasSubstr("Protocol"));
        EXPECT_FALSE(std::filesystem::exists(cache_file_));
    }
    EXPECT_EQ(server_->requests_for("/full").size(), 1u);  // the http redirect was not followed
    EXPECT_EQ(download_url(fmt::format("http://127.0.0.1:{}/full", server_->port())).error().kind,
              DownloadErrorKind::network);
}

// One server has a certificate from an unknown CA, the other a certificate for a different host
// name. Both would send the right package, so only the certificate check can stop them.
TEST_F(DownloadTest, CertificatesAreAlwaysChecked) {
    HttpsTestServer stranger(*certificates_, ServerCert::unknown_ca);
    HttpsTestServer elsewhere(*certificates_, ServerCert::wrong_host);
    stranger.route("/full",
                   [this](const HttpRequest&, Connection& conn) { respond(conn, 200, package_); });
    elsewhere.route("/full",
                    [this](const HttpRequest&, Connection& conn) { respond(conn, 200, package_); });
    for (auto* server : {&stranger, &elsewhere}) {
        const auto refused = download_url(server->url("/full"));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, DownloadErrorKind::network);
        // No request was recorded, so the connection was given up during the TLS handshake, before
        // any HTTP was sent.
        EXPECT_TRUE(server->requests().empty());
        EXPECT_FALSE(std::filesystem::exists(cache_file_));
    }
    EXPECT_THAT(download_url(stranger.url("/full")).error().detail,
                ::testing::HasSubstr("certificate"));
    // "localhost" is in the trusted certificate, so the name check is what refuses the other.
    EXPECT_TRUE(download_url(fmt::format("https://localhost:{}/full", server_->port())));
}

TEST_F(DownloadTest, ProxyVariablesAreIgnored) {
    // Nothing listens on port 9: a client that took the proxy could not connect.
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
        ::setenv(name, "http://127.0.0.1:9", 1);
    }
    // The result is kept and the variables are removed before anything is asserted. A failed
    // ASSERT leaves the test at once and would otherwise pass the dead proxy on to later tests.
    const auto result = download("/full");
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
        ::unsetenv(name);
    ASSERT_TRUE(result) << format_download_error(result.error());
    EXPECT_EQ(on_disk(), package_);
}

// The parent of the cache file is a regular file, so even finding the cached length fails. This is
// not the same as a missing file, which simply means starting from 0.
TEST_F(DownloadTest, AnUnreadableCacheEndsTheCallBeforeAnyRequest) {
    write_file(scratch_.path() / "not-a-directory", "x");
    cache_file_ = scratch_.path() / "not-a-directory" / "desktop-0.3.0.part";
    const auto result = download("/ranged");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (UpdateDownloadError{DownloadErrorKind::cache, "Not a directory"}));
    EXPECT_TRUE(server_->requests().empty());
}

// Under a file-size limit (ulimit -f, or one a session sets) the cache write fails as on a full
// disk and the install reports it; the process goes on. The limit is set in a child process,
// which first does what the shell does at start-up.
TEST_F(DownloadTest, AFileSizeLimitFailsTheCacheWriteWithoutEndingTheProcess) {
    const auto child = [this] {
        // Exceeding the file size limit raises SIGXFSZ, which ends a process by default. With the
        // signal ignored, the write returns an error that the download can report.
        halvoran::platform::ignore_file_size_signal();
        // The limit of 1000 bytes is below the 5000-byte package, so the write must fail partway
        // through the download.
        const rlimit limit{.rlim_cur = 1000, .rlim_max = 1000};
        // A separate exit code tells a failed set-up from the expected end with 0.
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(3);
        const auto result = download("/full");
        // The outcome goes to stderr because EXPECT_EXIT matches its pattern against that stream;
        // an unexpected success prints a text that does not match.
        std::fprintf(stderr, "%s\n",
                     result ? "downloaded" : format_download_error(result.error()).c_str());
        // The child's own directory: its destructor does not run after _Exit.
        std::error_code ignored;
        std::filesystem::remove_all(scratch_.path(), ignored);
        std::_Exit(0);
    };
    // The style is a process-wide flag, so the old value is saved and put back for the tests that
    // follow.
    const auto previous_style = GTEST_FLAG_GET(death_test_style);
    // The child starts afresh with its own server, not as a fork of this threaded process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "update cache failed: File too large");
    GTEST_FLAG_SET(death_test_style, previous_style);
}

// The result must arrive through the completion callback on another thread, with the same file on
// disk as after a direct call.
TEST_F(DownloadTest, RunsOnTheBlockingPool) {
    auto client = build_update_http_client(settings());
    ASSERT_TRUE(client);
    std::promise<std::expected<DownloadedPackage, UpdateDownloadError>> done;
    const auto caller = std::this_thread::get_id();
    std::thread::id ran_on;
    // No progress callback is given, so the download has to work without one. The client and the
    // captured locals stay alive because this function waits for the result below.
    start_update_package_download(*client, server_->url("/ranged"), cache_file_, nullptr,
                                  [&](auto result) {
                                      // The thread id is stored before the promise is fulfilled.
                                      // Waiting on the future then makes it visible here, so
                                      // ran_on needs no lock of its own.
                                      ran_on = std::this_thread::get_id();
                                      done.set_value(std::move(result));
                                  });
    auto result = done.get_future().get();
    ASSERT_TRUE(result);
    EXPECT_NE(ran_on, caller);
    EXPECT_EQ(on_disk(), package_);
}

}  // namespace
