// The update transfers on WinHTTP against the loopback HTTPS servers of update_peer_server (a
// Linux program that ./dev test-windows starts beside Wine and names in
// $HALVORAN_TEST_UPDATE_PEER): the feed request, the resumable package download with its status,
// Content-Range and attempt rules, the read time-out, the deadline, redirects and certificates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>

#include <fmt/format.h>

#include "tools/test_package.h"
#include "updater/update_check.h"
#include "updater/update_service.h"
#include "updater_download/update_download.h"
#include "win32/win32_test_support.h"

namespace halvoran::updater_download {
// A failed expectation shows the error as its display text.
inline void PrintTo(const UpdateDownloadError& error, std::ostream* out) {
    *out << '"' << format_download_error(error) << '"';
}
}  // namespace halvoran::updater_download

namespace {

using namespace halvoran::updater_download;
using halvoran::testing::make_test_package;
using halvoran::win32_testing::read_file;
using halvoran::win32_testing::TempDir;

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The peer's ports and its certificate authority, from the file it wrote.
struct Peer {
    std::map<std::string, std::string> values;
    // By name: Wine's TLS client refuses the handshake with these servers when it is given
    // the address 127.0.0.1 as the server's name.
    std::string url(const std::string& server, std::string_view path) const {
        return fmt::format("https://localhost:{}{}", values.at(server), path);
    }
};

const Peer* peer() {
    static const Peer* found = []() -> const Peer* {
        const char* dir = std::getenv("HALVORAN_TEST_UPDATE_PEER");
        if (!dir || !*dir) return nullptr;
        std::ifstream in(std::filesystem::path(dir) / "peer.txt");
        auto* p = new Peer;
        std::string name, value;
        while (in >> name >> value) p->values[name] = value;
        return p;
    }();
    return found;
}

// A name of this test's own for a scenario that counts its requests.
std::string own(std::string_view path) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return fmt::format("{}?{}.{}", path, info->test_suite_name(), info->name());
}

struct Progress {
    uint64_t downloaded;
    std::optional<uint64_t> total;
    bool operator==(const Progress&) const = default;
};

class WinHttpTransfer : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test_ca_supported()) << "the Windows test build trusts the test CA";
        ASSERT_NE(peer(), nullptr) << "run through ./dev test-windows, which starts the peer";
        cache_file_ = dir_.path() / "desktop-0.3.0.part";
        package_ = make_test_package(5000);
    }

    TransferSettings settings(std::chrono::milliseconds read_timeout = std::chrono::seconds(5)) {
        TransferSettings s;
        s.connect_timeout = std::chrono::seconds(5);
        s.read_timeout = read_timeout;
        // Wine reads the CA through its drive Z:, which is the Linux root.
        s.test_ca_file = std::filesystem::path("Z:" + peer()->values.at("ca"));
        return s;
    }

    std::expected<DownloadedPackage, UpdateDownloadError> download_url(
        const std::string& url, std::chrono::milliseconds read_timeout = std::chrono::seconds(5)) {
        auto client = build_update_http_client(settings(read_timeout));
        if (!client) return std::unexpected(client.error());
        return download_update_package(*client, url, cache_file_, [this](const auto& p) {
            progress_.push_back({p.downloaded, p.total});
        });
    }
    std::expected<DownloadedPackage, UpdateDownloadError> download(
        const std::string& path, std::chrono::milliseconds read_timeout = std::chrono::seconds(5)) {
        return download_url(peer()->url("trusted", path), read_timeout);
    }

    // The Range headers that reached `path` ("-" for none), as the peer recorded them.
    std::vector<std::string> ranges_sent(const std::string& path) {
        TransferHandle handle;
        handle.begin(peer()->url("trusted", "/_requests?" + path), settings());
        std::string body;
        handle.set_body_sink([&](std::string_view piece) {
            body.append(piece);
            return true;
        });
        EXPECT_EQ(handle.perform(), std::nullopt);
        std::vector<std::string> lines;
        std::istringstream in(body);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    std::string on_disk() const { return read_file(cache_file_); }

    TempDir dir_;
    std::filesystem::path cache_file_;
    std::string package_;
    std::vector<Progress> progress_;
};

TEST_F(WinHttpTransfer, FreshAndResumedDownloads) {
    const auto fresh = download(own("/ranged"));
    ASSERT_TRUE(fresh) << format_download_error(fresh.error());
    EXPECT_EQ(fresh->size, 5000u);
    EXPECT_EQ(on_disk(), package_);
    ASSERT_GE(progress_.size(), 2u);
    EXPECT_EQ(progress_.front(), (Progress{0, 5000}));
    EXPECT_EQ(progress_.back(), (Progress{5000, 5000}));

    progress_.clear();
    write_file(cache_file_, package_.substr(0, 1000));
    const auto resumed = download(own("/ranged"));
    ASSERT_TRUE(resumed) << format_download_error(resumed.error());
    EXPECT_EQ(on_disk(), package_);
    EXPECT_EQ(progress_.front(), (Progress{1000, 5000}));
    EXPECT_THAT(ranges_sent(own("/ranged")), ::testing::ElementsAre("-", "bytes=1000-"));

    // A 200 answer to a range rewrites the file from its start.
    write_file(cache_file_, std::string(1000, 'x'));
    ASSERT_TRUE(download(own("/full")));
    EXPECT_EQ(on_disk(), package_);
}

TEST_F(WinHttpTransfer, ContentRangeAnd416Rules) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {own("/wrong-start"), "Content-Range starts at 0, expected 1000"},
        {own("/no-content-range"), "invalid Content-Range "},
    };
    for (const auto& [path, detail] : cases) {
        SCOPED_TRACE(path);
        write_file(cache_file_, package_.substr(0, 1000));
        const auto result = download(path);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(),
                  (UpdateDownloadError{DownloadErrorKind::invalid_response, detail}));
        EXPECT_THAT(ranges_sent(path), ::testing::Each(::testing::Eq("bytes=1000-")));
        EXPECT_EQ(ranges_sent(path).size(), 5u);
        EXPECT_EQ(on_disk(), package_.substr(0, 1000));
    }

    write_file(cache_file_, package_);
    progress_.clear();
    const auto complete = download(own("/416"));
    ASSERT_TRUE(complete) << format_download_error(complete.error());
    EXPECT_EQ(complete->size, 5000u);
    EXPECT_TRUE(progress_.empty());

    write_file(cache_file_, package_.substr(0, 1000));
    const auto rejected = download(own("/416"));
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error(), (UpdateDownloadError{DownloadErrorKind::invalid_response,
                                                     "cached offset is no longer valid"}));
    EXPECT_FALSE(std::filesystem::exists(cache_file_));
}

TEST_F(WinHttpTransfer, StatusCodesShortBodiesAndAttempts) {
    const auto busy = download(own("/503"));
    ASSERT_FALSE(busy);
    EXPECT_EQ(format_download_error(busy.error()),
              "network transfer failed: HTTP 503 Service Unavailable");
    EXPECT_EQ(ranges_sent(own("/503")).size(), 5u);

    const auto missing = download(own("/404"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(format_download_error(missing.error()),
              "download server response was invalid: HTTP 404 Not Found");
    EXPECT_EQ(ranges_sent(own("/404")).size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(cache_file_));

    // Cut short once: the next attempt resumes where the file ends.
    ASSERT_TRUE(download(own("/short")));
    EXPECT_EQ(on_disk(), package_);
    EXPECT_THAT(ranges_sent(own("/short")), ::testing::ElementsAre("-", "bytes=4000-"));

    std::filesystem::remove(cache_file_);
    const auto always = download(own("/always-short"));
    ASSERT_FALSE(always);
    EXPECT_EQ(always.error(),
              (UpdateDownloadError{DownloadErrorKind::network, "received 4000 of 5000 bytes"}));
}

TEST_F(WinHttpTransfer, ACacheFileLongerThanTheCapIsDeletedBeforeAnyRequest) {
    // Sparse: the length is what counts, read from the file system's 64-bit size.
    { std::ofstream(cache_file_, std::ios::binary); }
    std::filesystem::resize_file(cache_file_, MAX_UPDATE_PACKAGE_BYTES + 1);
    const auto result = download(own("/ranged"));
    ASSERT_FALSE(result);
    EXPECT_EQ(format_download_error(result.error()), "update package exceeds 512 MiB");
    EXPECT_FALSE(std::filesystem::exists(cache_file_));
    EXPECT_TRUE(ranges_sent(own("/ranged")).empty());
}

TEST_F(WinHttpTransfer, TheReadTimeOutCountsFromTheLastByte) {
    // A piece every 200 ms for 6 s, with a read time-out of 3 s: only a time-out counted from
    // the start, not from the last piece, would end it.
    const auto dripped = download(own("/drip"), std::chrono::seconds(3));
    ASSERT_TRUE(dripped) << format_download_error(dripped.error());
    EXPECT_EQ(on_disk(), package_.substr(0, 30));

    // A stall after 1000 bytes: the next attempt takes over from there, long before the
    // stall's 20 seconds are over.
    std::filesystem::remove(cache_file_);
    const auto resumed = download(own("/stall"), std::chrono::seconds(2));
    ASSERT_TRUE(resumed) << format_download_error(resumed.error());
    EXPECT_EQ(on_disk(), package_);
    EXPECT_THAT(ranges_sent(own("/stall")), ::testing::ElementsAre("-", "bytes=1000-"));

    std::filesystem::remove(cache_file_);
    const auto stalled = download(own("/stall-always"), std::chrono::milliseconds(1500));
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error(), (UpdateDownloadError{DownloadErrorKind::network,
                                                    "no data received for 1.5 seconds"}));
    EXPECT_EQ(ranges_sent(own("/stall-always")).size(), 5u);
}

TEST_F(WinHttpTransfer, TheDeadlineEndsATransferWhateverItIsDoing) {
    // A server that still sends (a piece every 200 ms for 6 s) and one that has gone quiet,
    // both with a read time-out far beyond the deadline.
    for (const std::string path : {"/drip", "/stall-always"}) {
        SCOPED_TRACE(path);
        TransferHandle handle;
        auto s = settings(std::chrono::seconds(30));
        s.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        handle.begin(peer()->url("trusted", own(path)), s);
        EXPECT_EQ(handle.perform(), "the transfer did not finish in time");
        EXPECT_TRUE(handle.deadline_passed());
        EXPECT_FALSE(handle.read_timed_out());
    }
}

TEST_F(WinHttpTransfer, RedirectsStayOnHttpsAndAreCounted) {
    for (const auto& path : {own("/to-https"), own("/to-relative"), std::string("/hops?10")}) {
        SCOPED_TRACE(path);
        std::filesystem::remove(cache_file_);
        const auto followed = download(path);
        ASSERT_TRUE(followed) << format_download_error(followed.error());
        EXPECT_EQ(on_disk(), package_);
    }
    std::filesystem::remove(cache_file_);
    for (const auto& path :
         {own("/to-http"), own("/to-file"), own("/loop"), std::string("/hops?11")}) {
        SCOPED_TRACE(path);
        const auto refused = download(path);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, DownloadErrorKind::network);
        EXPECT_FALSE(std::filesystem::exists(cache_file_));
    }
    const auto plain =
        download_url(fmt::format("http://localhost:{}/full", peer()->values.at("trusted")));
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().kind, DownloadErrorKind::network);
}

TEST_F(WinHttpTransfer, CertificatesAreAlwaysChecked) {
    // A chain that ends in another authority, a certificate for another name.
    for (const char* server : {"unknown_ca", "wrong_host"}) {
        SCOPED_TRACE(server);
        const auto refused = download_url(peer()->url(server, "/full"));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, DownloadErrorKind::network);
        EXPECT_FALSE(std::filesystem::exists(cache_file_));
    }
    // The trusted server's certificate names "localhost" too, so the name check is what
    // refuses the other.
    EXPECT_TRUE(download_url(peer()->url("trusted", "/full")));

    // Without the test setting the test authority is nobody's: the system's store alone counts.
    std::filesystem::remove(cache_file_);
    auto system_only = settings();
    system_only.test_ca_file.reset();
    auto client = build_update_http_client(system_only);
    ASSERT_TRUE(client);
    const auto refused = download_update_package(*client, peer()->url("trusted", "/full"),
                                                 cache_file_, [](const auto&) {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, DownloadErrorKind::network);
    EXPECT_FALSE(std::filesystem::exists(cache_file_));
}

TEST_F(WinHttpTransfer, FeedChecks) {
    using namespace halvoran::updater;
    auto config = compiled_in_updater_config();
    config.transfer.test_ca_file = settings().test_ca_file;

    const auto newer = check_update_candidate(config, peer()->url("trusted", "/feed-newer"), false);
    ASSERT_TRUE(std::holds_alternative<UpdateOffer>(newer));
    EXPECT_EQ(std::get<UpdateOffer>(newer).version, "0.3.0");
    EXPECT_EQ(std::get<UpdateOffer>(newer).download_url, "https://a/setup.exe");

    const auto same = check_update_candidate(config, peer()->url("trusted", "/feed-same"), false);
    EXPECT_TRUE(std::holds_alternative<NoUpdate>(same));

    for (const auto& url : {peer()->url("trusted", "/feed-large"), peer()->url("trusted", "/404"),
                            peer()->url("unknown_ca", "/full")}) {
        SCOPED_TRACE(url);
        const auto failed = check_update_candidate(config, url, false);
        ASSERT_TRUE(std::holds_alternative<CandidateError>(failed));
        EXPECT_EQ(std::get<CandidateError>(failed).text, METADATA_UNUSABLE);
    }
    for (const char* url : {"http://127.0.0.1:9/latest.json", "ftp://127.0.0.1/latest.json"}) {
        SCOPED_TRACE(url);
        const auto refused = check_update_candidate(config, url, false);
        ASSERT_TRUE(std::holds_alternative<CandidateError>(refused));
        EXPECT_EQ(std::get<CandidateError>(refused).text, ENDPOINT_REFUSED);
    }
}

}  // namespace
