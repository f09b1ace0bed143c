// The loopback HTTPS servers of the Windows transfer tests, as a Linux program beside them: the
// tests run under Wine, where the OpenSSL server of the Linux tests cannot be built. It serves
// fixed scenarios by path (the package of 5000 bytes, ranges, stalls, short bodies, status codes,
// redirects, feeds); a scenario that changes from one request to the next keeps its count per
// full path, query included, so each test names its own with a query. "/_requests?<path>"
// answers the Range headers that reached <path>, one line each ("-" for none).
//
//   update_peer_server <dir> [<installer> <version>]
// writes <dir>/peer.txt once every server listens ("trusted <port>", "unknown_ca <port>",
// "wrong_host <port>", "ca <PEM file>", one a line) and serves until it is ended (or for an
// hour at most). With an installer, the trusted server also offers it as an update:
// "/installer-feed" is a feed of <version> whose Windows entry is "/installer", the file's bytes
// (ranges too), signed by the signature in <installer>.sig (the feed's form: the base64 of the
// minisign signature file).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "tools/https_test_server.h"
#include "tools/test_package.h"
#include "unit/update_feed_fixture.h"

namespace {

using halvoran::testing::Connection;
using halvoran::testing::HttpRequest;
using halvoran::testing::HttpsTestServer;
using halvoran::testing::make_test_package;
using halvoran::testing::respond;
using halvoran::testing::respond_head;
using halvoran::testing::ServerCert;
using halvoran::testing::TestCertificates;

class Scenarios {
  public:
    explicit Scenarios(HttpsTestServer& server) : server_(server) {}

    // The how-manieth request (0 first) for this full path.
    int count(const HttpRequest& request) {
        std::lock_guard lock(mutex_);
        return calls_[request.path]++;
    }

    void serve_range(const HttpRequest& request, Connection& conn) {
        serve_range(request, conn, package_);
    }
    static void serve_range(const HttpRequest& request, Connection& conn, std::string_view bytes) {
        const auto start = request.range_start();
        if (!start) return respond(conn, 200, bytes);
        respond(
            conn, 206, bytes.substr(*start),
            {fmt::format("Content-Range: bytes {}-{}/{}", *start, bytes.size() - 1, bytes.size())});
    }

    // The update that the installer tests install through the shell.
    void offer_installer(std::string bytes, std::string version, std::string signature) {
        installer_ = std::move(bytes);
        server_.route("/installer", [this](const HttpRequest& r, Connection& c) {
            serve_range(r, c, installer_);
        });
        const auto entry =
            fmt::format(R"({{"windows-x86_64-nsis":{{"url":"{}","signature":"{}"}}}})",
                        fmt::format("https://localhost:{}/installer", server_.port()), signature);
        server_.route("/installer-feed", [feed = halvoran::testing::feed(version, entry)](
                                             const HttpRequest&, Connection& c) {
            respond(c, 200, feed, {"Content-Type: application/json"});
        });
    }

    void install() {
        auto& s = server_;
        s.route("/ranged", [this](const HttpRequest& r, Connection& c) { serve_range(r, c); });
        s.route("/full", [this](const HttpRequest&, Connection& c) { respond(c, 200, package_); });
        // One byte of the package every 200 ms, 30 of them: a transfer that lasts 6 s with
        // never more than a fifth of a second between two pieces.
        s.route("/drip", [this](const HttpRequest&, Connection& c) {
            respond_head(c, 200, {"Content-Length: 30"});
            for (int i = 0; i < 30; ++i) {
                if (!c.pause(std::chrono::milliseconds(200)) || !c.write(package_.substr(i, 1)))
                    return;
            }
        });
        s.route("/stall", [this](const HttpRequest& r, Connection& c) {
            if (count(r) == 0) {
                respond_head(c, 200, {"Content-Length: 5000"});
                c.write(std::string_view(package_).substr(0, 1000));
                c.pause(std::chrono::seconds(20));
                return;
            }
            serve_range(r, c);
        });
        s.route("/stall-always", [](const HttpRequest&, Connection& c) {
            respond_head(c, 200, {"Content-Length: 5000"});
            c.pause(std::chrono::seconds(20));
        });
        s.route("/short", [this](const HttpRequest& r, Connection& c) {
            if (count(r) == 0) {
                respond_head(c, 200, {"Content-Length: 5000"});
                c.write(std::string_view(package_).substr(0, 4000));
                return;  // the connection closes 1000 bytes short
            }
            serve_range(r, c);
        });
        s.route("/always-short", [this](const HttpRequest&, Connection& c) {
            respond_head(c, 200, {"Content-Length: 5000"});
            c.write(std::string_view(package_).substr(0, 4000));
        });
        s.route("/416", [](const HttpRequest& r, Connection& c) {
            respond(c, 416, "",
                    {fmt::format("Content-Range: bytes */{}",
                                 r.range_start().value_or(0) == 5000 ? 5000 : 999)});
        });
        s.route("/503", [](const HttpRequest&, Connection& c) { respond(c, 503, "busy"); });
        s.route("/404", [](const HttpRequest&, Connection& c) { respond(c, 404, "gone"); });
        s.route("/wrong-start", [this](const HttpRequest&, Connection& c) {
            respond(c, 206, package_, {"Content-Range: bytes 0-4999/5000"});
        });
        s.route("/no-content-range", [this](const HttpRequest& r, Connection& c) {
            respond(c, 206, std::string_view(package_).substr(r.range_start().value_or(0)));
        });
        s.route("/to-https", [this](const HttpRequest&, Connection& c) {
            respond(c, 302, "",
                    {fmt::format("Location: https://localhost:{}/full", server_.port())});
        });
        s.route("/to-relative",
                [](const HttpRequest&, Connection& c) { respond(c, 301, "", {"Location: full"}); });
        s.route("/to-http", [this](const HttpRequest&, Connection& c) {
            respond(c, 302, "",
                    {fmt::format("Location: http://localhost:{}/full", server_.port())});
        });
        s.route("/to-file", [](const HttpRequest&, Connection& c) {
            respond(c, 302, "", {"Location: file:///etc/passwd"});
        });
        // /hops?<n>: n redirects, each to the next lower number, before the package.
        s.route("/hops", [this](const HttpRequest& r, Connection& c) {
            const auto query = r.path.find('?');
            const int left = query == std::string::npos ? 0 : std::stoi(r.path.substr(query + 1));
            if (left <= 0) return respond(c, 200, package_);
            respond(c, 302, "", {fmt::format("Location: /hops?{}", left - 1)});
        });
        s.route("/loop", [](const HttpRequest&, Connection& c) {
            respond(c, 302, "", {"Location: /loop"});
        });
        s.route("/feed-newer", [](const HttpRequest&, Connection& c) {
            respond(c, 200,
                    halvoran::testing::feed("0.3.0", halvoran::testing::BOTH_ENTRIES,
                                            R"(,"notes":"n")"));
        });
        s.route("/feed-same", [](const HttpRequest&, Connection& c) {
            respond(c, 200, halvoran::testing::feed("0.2.193", halvoran::testing::BOTH_ENTRIES));
        });
        s.route("/feed-large", [](const HttpRequest&, Connection& c) {
            respond(c, 200, std::string(2 * 1024 * 1024, ' '));
        });
        s.route("/_requests", [this](const HttpRequest& r, Connection& c) {
            const auto query = r.path.find('?');
            const std::string path = query == std::string::npos ? "" : r.path.substr(query + 1);
            std::string lines;
            for (const auto& seen : server_.requests_for(path))
                lines += seen.header("range").value_or("-") + "\n";
            respond(c, 200, lines);
        });
    }

  private:
    HttpsTestServer& server_;
    std::string package_ = make_test_package(5000);
    std::string installer_;
    std::mutex mutex_;
    std::map<std::string, int> calls_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: update_peer_server <dir> [<installer> <version>]\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    TestCertificates certificates(dir / "pki");
    HttpsTestServer trusted(certificates);
    HttpsTestServer unknown_ca(certificates, ServerCert::unknown_ca);
    HttpsTestServer wrong_host(certificates, ServerCert::wrong_host);
    Scenarios scenarios(trusted);
    scenarios.install();
    if (argc == 4) {
        const auto read = [](const std::filesystem::path& path) {
            std::ifstream in(path, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        const std::filesystem::path installer = argv[2];
        auto signature = read(installer.string() + ".sig");
        while (!signature.empty() && (signature.back() == '\n' || signature.back() == ' '))
            signature.pop_back();
        scenarios.offer_installer(read(installer), argv[3], std::move(signature));
    }
    for (auto* other : {&unknown_ca, &wrong_host}) {
        other->route("/full", [](const HttpRequest&, Connection& c) {
            respond(c, 200, make_test_package(5000));
        });
    }
    {
        std::ofstream out(dir / "peer.txt.new");
        out << "trusted " << trusted.port() << "\nunknown_ca " << unknown_ca.port()
            << "\nwrong_host " << wrong_host.port() << "\nca " << certificates.ca_file().string()
            << "\n";
    }
    std::filesystem::rename(dir / "peer.txt.new", dir / "peer.txt");
    std::this_thread::sleep_for(std::chrono::hours(1));
    return 0;
}
