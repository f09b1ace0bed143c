/*
 * Runs an HTTPS server on the loopback inside the test process, with certificates made afresh for
 * it, and records the requests it receives. TestCertificates builds two authorities and three
 * server certificates, and the server presents the one chosen at construction. One thread accepts
 * connections and gives each its own worker, which reads a single request head, logs it, runs the
 * handler routed for its path and closes. Handlers answer through a Connection whose writes and
 * pauses end early once the server is being destroyed. The routes, the log and the lists of
 * workers and sockets are shared under one mutex.
 */
#include "tools/https_test_server.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvoran::testing {

// Owns both OpenSSL objects; their free functions accept null, so a partly filled pair can be
// destroyed too.
struct TestCertificates::Pair {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    ~Pair() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

namespace {

// The subject's public key must be set before this is called for a "hash" key identifier, which is
// computed from it. "keyid" in turn copies the identifier of the issuer, so the issuer needs that
// extension first.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("certificate extension");
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so this one still has to be freed.
    X509_EXTENSION_free(ext);
}

// BN_num_bytes ignores leading zero bytes, so a half whose top byte is zero counts as 31 or fewer.
// That happens to each half about once in 256 signatures. ECDSA signing uses a fresh random nonce,
// so signing the same certificate again gives different halves.
bool signature_halves_full(const X509* cert) {
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, cert);
    // The decoder advances the pointer it is given, so it gets a local copy and the certificate's
    // own pointer stays put.
    const unsigned char* der = signature->data;
    ECDSA_SIG* halves = d2i_ECDSA_SIG(nullptr, &der, signature->length);
    if (!halves) throw std::runtime_error("certificate signature");
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    // r and s still belong to the decoded signature, so they must be measured before it is freed.
    ECDSA_SIG_get0(halves, &r, &s);
    const bool full = BN_num_bytes(r) == 32 && BN_num_bytes(s) == 32;
    ECDSA_SIG_free(halves);
    return full;
}

// Without an issuer the certificate is signed with its own key and marked as an authority;
// otherwise it becomes a server certificate signed by the issuer. The alternative names are read
// only in the second case, which is why the authorities can pass null.
std::unique_ptr<TestCertificates::Pair> make_pair(const char* common_name,
                                                  const TestCertificates::Pair* issuer,
                                                  const char* alt_names, long serial) {
    auto pair = std::make_unique<TestCertificates::Pair>();
    pair->key = EVP_EC_gen("P-256");
    pair->cert = X509_new();
    X509* cert = pair->cert;
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid from an hour ago, which tolerates a client clock that runs slightly behind, until
    // seven days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    X509_set_pubkey(cert, pair->key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509* issuer_cert = issuer ? issuer->cert : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
    add_extension(cert, issuer_cert, NID_subject_key_identifier, "hash");
    if (!issuer) {
        add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert, issuer_cert, NID_authority_key_identifier, "keyid");
        add_extension(cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert, issuer_cert, NID_key_usage, "critical,digitalSignature");
        add_extension(cert, issuer_cert, NID_ext_key_usage, "serverAuth");
        add_extension(cert, issuer_cert, NID_subject_alt_name, alt_names);
    }
    // Signed again until both halves of the ECDSA signature take their whole 32 bytes: Wine's
    // certificate chain check refuses a signature whose r or s is shorter (about one in 128 of
    // them), which made every Windows test of the peer fail now and then.
    while (X509_sign(cert, issuer ? issuer->key : pair->key, EVP_sha256()) > 0 &&
           !signature_halves_full(cert)) {
    }
    return pair;
}

}  // namespace

// The order is fixed: pair() picks the server certificates by position, and each authority must
// exist before the certificates it signs.
TestCertificates::TestCertificates(const std::filesystem::path& dir) {
    pairs_.push_back(make_pair("Halvoran Test CA", nullptr, nullptr, 1));
    pairs_.push_back(make_pair("Unknown Test CA", nullptr, nullptr, 2));
    pairs_.push_back(make_pair("127.0.0.1", pairs_[0].get(), "IP:127.0.0.1,DNS:localhost", 3));
    // Same names as the certificate before it, but from the second authority, so only the chain
    // check can tell the two apart.
    pairs_.push_back(make_pair("127.0.0.1", pairs_[1].get(), "IP:127.0.0.1,DNS:localhost", 4));
    // Signed by the first authority but for another name, so the chain holds and only the host
    // check fails.
    pairs_.push_back(make_pair("other.invalid", pairs_[0].get(), "DNS:other.invalid", 5));
    std::filesystem::create_directories(dir);
    ca_file_ = dir / "test-ca.pem";
    FILE* out = std::fopen(ca_file_.c_str(), "w");
    if (!out) throw std::runtime_error("cannot write the test CA");
    // Only the first authority is written out. A client given this file as its trust store
    // therefore rejects what the second one signed.
    PEM_write_X509(out, pairs_[0]->cert);
    std::fclose(out);
}

// Defined here because destroying the owned pairs needs the complete Pair type.
TestCertificates::~TestCertificates() = default;

const TestCertificates::Pair& TestCertificates::pair(ServerCert which) const {
    switch (which) {
        case ServerCert::trusted:
            return *pairs_[2];
        case ServerCert::unknown_ca:
            return *pairs_[3];
        case ServerCert::wrong_host:
            return *pairs_[4];
    }
    return *pairs_[2];
}

// Handles only the open-ended form: "bytes=100-" has 10 characters, so 3 are taken from position
// 6, giving 100. A range with an end, such as "bytes=0-99", yields nothing, as does a missing
// header.
std::optional<uint64_t> HttpRequest::range_start() const {
    auto range = header("range");
    if (!range || !range->starts_with("bytes=") || !range->ends_with("-")) return std::nullopt;
    return std::stoull(range->substr(6, range->size() - 7));
}

// The name must be given in lower case, because parse_request() stores the names that way and the
// lookup is exact.
std::optional<std::string> HttpRequest::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

// The mutex guards the four containers while threads run. The stop flag is atomic so that handlers
// can poll it without the lock.
struct HttpsTestServer::Impl {
    SSL_CTX* ctx = nullptr;
    int listen_fd = -1;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    mutable std::mutex mutex;
    std::vector<std::thread> workers;
    std::vector<int> open_fds;
    std::map<std::string, Handler> routes;
    std::vector<HttpRequest> log;
};

namespace {

// Borrows the TLS session and the stop flag; serve() frees the session after the handler has
// returned, so a handler must not keep the connection.
class TlsConnection : public Connection {
  public:
    TlsConnection(SSL* ssl, std::atomic<bool>& stopping) : ssl_(ssl), stopping_(stopping) {}
    bool write(std::string_view bytes) override {
        while (!bytes.empty()) {
            if (stopping_) return false;
            // Sending at most 1 MiB at a time keeps the length within an int and lets the stop
            // flag be checked between pieces: a 3 MiB body takes three writes.
            const int n = SSL_write(ssl_, bytes.data(),
                                    static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20)));
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    // Sleeps in 10 ms steps so that a long pause in a handler does not hold up the server's
    // destructor. False tells the handler to give up.
    bool pause(std::chrono::milliseconds duration) override {
        const auto until = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < until) {
            if (stopping_) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return !stopping_;
    }

  private:
    SSL* ssl_;
    std::atomic<bool>& stopping_;
};

std::string_view reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 404:
            return "Not Found";
        case 416:
            return "Range Not Satisfiable";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Whatever";
    }
}

// Expects the head without its closing blank line. The result holds its own strings, so the text
// passed in may be a temporary.
std::optional<HttpRequest> parse_request(std::string_view head) {
    HttpRequest request;
    const auto line_end = head.find("\r\n");
    const auto first = head.substr(0, line_end);
    const auto sp1 = first.find(' ');
    const auto sp2 = first.find(' ', sp1 + 1);
    // A request line needs two spaces, around the path. Without them nothing is returned, and
    // serve() closes without logging or answering.
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return std::nullopt;
    request.method = std::string(first.substr(0, sp1));
    request.path = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    size_t at = line_end + 2;
    while (at < head.size()) {
        auto end = head.find("\r\n", at);
        // The last header has no line break after it, because the caller cut the head off there.
        if (end == std::string_view::npos) end = head.size();
        const auto line = head.substr(at, end - at);
        at = end + 2;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(line.substr(0, colon));
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        // A repeated header overwrites the earlier one, so the last value is kept.
        request.headers[name] = std::string(value);
    }
    return request;
}

}  // namespace

HttpsTestServer::HttpsTestServer(const TestCertificates& certificates, ServerCert cert)
    : impl_(std::make_unique<Impl>()) {
    // A client that gives up mid-response must not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    impl_->ctx = SSL_CTX_new(TLS_server_method());
    const auto& pair = certificates.pair(cert);
    // The context takes its own references to the certificate and key.
    if (SSL_CTX_use_certificate(impl_->ctx, pair.cert) != 1 ||
        SSL_CTX_use_PrivateKey(impl_->ctx, pair.key) != 1) {
        throw std::runtime_error("server certificate");
    }
    impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(impl_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays zero from the initializer, so the kernel assigns one, and it is read back
    // below for url().
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl_->listen_fd, 64) != 0) {
        throw std::runtime_error("cannot listen on the loopback");
    }
    socklen_t len = sizeof addr;
    ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, since the loop uses the context and the listening socket. The socket already
    // listens by now, so a client that connects early waits in the backlog.
    impl_->acceptor = std::thread([this] { accept_loop(); });
}

HttpsTestServer::~HttpsTestServer() {
    impl_->stopping = true;
    ::shutdown(impl_->listen_fd, SHUT_RDWR);
    // Once the acceptor has ended, no socket or worker can be added, so the shutdown below reaches
    // every open connection and the worker list can be walked without the lock.
    impl_->acceptor.join();
    {
        std::lock_guard lock(impl_->mutex);
        // Wakes workers blocked in a read or write. The lock is released before they are joined,
        // because each one needs it to remove its socket.
        for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& worker : impl_->workers) worker.join();
    ::close(impl_->listen_fd);
    // Comes after the joins, as the workers create their sessions from this context.
    SSL_CTX_free(impl_->ctx);
}

std::string HttpsTestServer::url(std::string_view path) const {
    return fmt::format("https://127.0.0.1:{}{}", port_, path);
}

// Replaces an earlier handler for the path. A request already being handled keeps the copy it
// took.
void HttpsTestServer::route(const std::string& path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[path] = std::move(handler);
}

std::vector<HttpRequest> HttpsTestServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    // Returns a copy, so the caller can go through it while workers add more.
    return impl_->log;
}

// Compares the logged path with its query: a request for "/file?x=1" is served by the route
// "/file" but is found here only under "/file?x=1".
std::vector<HttpRequest> HttpsTestServer::requests_for(const std::string& path) const {
    std::vector<HttpRequest> matching;
    for (auto& request : requests()) {
        if (request.path == path) matching.push_back(request);
    }
    return matching;
}

void HttpsTestServer::accept_loop() {
    for (;;) {
        pollfd p{impl_->listen_fd, POLLIN, 0};
        // The 100 ms limit makes the loop look at the stop flag even when nobody connects.
        const int ready = ::poll(&p, 1, 100);
        if (impl_->stopping) return;
        if (ready <= 0) continue;
        const int fd = ::accept4(impl_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Held while both lists grow, so a worker that finishes at once cannot try to remove its
        // socket before the acceptor is done with them.
        std::lock_guard lock(impl_->mutex);
        impl_->open_fds.push_back(fd);
        impl_->workers.emplace_back([this, fd] { serve(fd); });
    }
}

void HttpsTestServer::serve(int fd) {
    SSL* ssl = SSL_new(impl_->ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        std::string head;
        char buffer[4096];
        // Reads until the blank line, a closed or failed connection, or 64 KiB. Whatever follows
        // the blank line is dropped, so handlers do not see a request body.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024) {
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) break;
            head.append(buffer, static_cast<size_t>(n));
        }
        if (auto request = parse_request(head.substr(0, head.find("\r\n\r\n")))) {
            // Copied under the lock but called after its release, so a slow handler does not block
            // other connections and a handler may itself call route() or requests().
            Handler handler;
            {
                std::lock_guard lock(impl_->mutex);
                impl_->log.push_back(*request);
                // The query plays no part in choosing the route. Without a "?" the whole path is
                // used.
                std::string route = request->path.substr(0, request->path.find('?'));
                if (auto it = impl_->routes.find(route); it != impl_->routes.end())
                    handler = it->second;
            }
            TlsConnection conn(ssl, impl_->stopping);
            if (handler) {
                handler(*request, conn);
            } else {
                respond(conn, 404, "no such scenario");
            }
        }
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    {
        std::lock_guard lock(impl_->mutex);
        // Removed from the list before the close: the system can reuse the number at once, and the
        // destructor might otherwise shut down an unrelated descriptor.
        std::erase(impl_->open_fds, fd);
    }
    ::close(fd);
}

void respond_head(Connection& conn, int status, const std::vector<std::string>& headers) {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reason(status));
    for (const auto& header : headers) head += header + "\r\n";
    // Each connection serves one request, so the client is told not to reuse it.
    head += "Connection: close\r\n\r\n";
    conn.write(head);
}

void respond(Connection& conn, int status, std::string_view body,
             const std::vector<std::string>& extra_headers, bool content_length) {
    auto headers = extra_headers;
    // Without the length, the client learns where the body ends only from the connection closing.
    // This is also the place to note that a handler can pass its own Content-Length in the extra
    // headers with this switched off.
    if (content_length) headers.push_back(fmt::format("Content-Length: {}", body.size()));
    respond_head(conn, status, headers);
    conn.write(body);
}

}  // namespace halvoran::testing
