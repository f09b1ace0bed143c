// A loopback HTTPS server for the updater's tests and benchmark: scenario handlers by path, every
// request recorded, certificates from a certificate authority made when the test starts (a
// trusted one, one from an unknown authority, one for another host name).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace halvoran::testing {

enum class ServerCert { trusted, unknown_ca, wrong_host };

// Keys and certificates made at construction; the trusted CA's PEM file is written to `dir`.
class TestCertificates {
  public:
    explicit TestCertificates(const std::filesystem::path& dir);
    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    const std::filesystem::path& ca_file() const { return ca_file_; }

    struct Pair;  // key and certificate (OpenSSL objects)
    const Pair& pair(ServerCert which) const;

  private:
    std::filesystem::path ca_file_;
    std::vector<std::unique_ptr<Pair>>
        pairs_;  // trusted CA, unknown CA, then one leaf per ServerCert
};

struct HttpRequest {
    std::string method;
    std::string path;                            // with the query
    std::map<std::string, std::string> headers;  // names in lower case
    std::optional<std::string> header(const std::string& lower_name) const;
    // The start of a "Range: bytes=<start>-" header; none without one of that form.
    std::optional<uint64_t> range_start() const;
};

class Connection {
  public:
    virtual ~Connection() = default;
    // False once the peer has gone or the server stops.
    virtual bool write(std::string_view bytes) = 0;
    // Sleeps, waking early when the server stops; false then.
    virtual bool pause(std::chrono::milliseconds duration) = 0;
};

using Handler = std::function<void(const HttpRequest&, Connection&)>;

class HttpsTestServer {
  public:
    HttpsTestServer(const TestCertificates& certificates, ServerCert cert = ServerCert::trusted);
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    uint16_t port() const { return port_; }
    // "https://127.0.0.1:<port><path>"
    std::string url(std::string_view path) const;
    void route(const std::string& path, Handler handler);

    std::vector<HttpRequest> requests() const;
    std::vector<HttpRequest> requests_for(const std::string& path) const;

  private:
    void accept_loop();
    void serve(int fd);

    struct Impl;
    std::unique_ptr<Impl> impl_;
    uint16_t port_ = 0;
};

// Response helpers; each writes a whole "Connection: close" response.
void respond(Connection& conn, int status, std::string_view body,
             const std::vector<std::string>& extra_headers = {}, bool content_length = true);
// A response head alone ("HTTP/1.1 <status> <reason>", the headers, the blank line).
void respond_head(Connection& conn, int status, const std::vector<std::string>& headers);

}  // namespace halvoran::testing
