// The transfers on WinHTTP, synchronous, one request at a time. Redirects are followed here
// rather than by WinHTTP, so that every hop is held to https, counted, and (in a test build
// with a test CA) has its certificate checked like the first. The read time-out and the
// deadline become WinHTTP's receive time-out, set anew before every wait: each piece that
// arrives starts the read time-out again, and no wait outlasts the deadline. Whether a wait
// ended by the deadline or by the read time-out is known from which of them set its length.
#include "updater_download/https_transfer.h"

#include <windows.h>

#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/win32/wide_text.h"

namespace halvoran::updater_download {
namespace {

using platform::win32::from_wide;
using platform::win32::to_wide;

constexpr size_t DEFAULT_PIECE_BYTES = 64 * 1024; /* 64 KiB */

// WinHTTP's own text for its errors (they live in winhttp.dll's message table).
std::string winhttp_error_text(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD flags =
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
        FORMAT_MESSAGE_FROM_SYSTEM |
        (error >= WINHTTP_ERROR_BASE && error <= WINHTTP_ERROR_LAST ? FORMAT_MESSAGE_FROM_HMODULE
                                                                    : 0);
    const DWORD length = FormatMessageW(flags, GetModuleHandleW(L"winhttp.dll"), error, 0,
                                        reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message;
    if (length > 0 && text) {
        message = from_wide(std::wstring_view(text, length));
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                    message.back() == ' ' || message.back() == '.'))
            message.pop_back();
    }
    if (text) LocalFree(text);
    if (message.empty()) return fmt::format("WinHTTP error {}", error);
    return fmt::format("{} (WinHTTP error {})", message, error);
}

struct Internet {
    HINTERNET handle = nullptr;
    Internet() = default;
    explicit Internet(HINTERNET h) : handle(h) {}
    Internet(const Internet&) = delete;
    Internet& operator=(const Internet&) = delete;
    ~Internet() { reset(); }
    void reset(HINTERNET h = nullptr) {
        if (handle) WinHttpCloseHandle(handle);
        handle = h;
    }
};

struct CrackedUrl {
    std::wstring scheme;
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path;  // path and query, "/" at least
};

std::optional<CrackedUrl> crack(const std::wstring& url) {
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts))
        return std::nullopt;
    CrackedUrl out;
    out.scheme.assign(parts.lpszScheme, parts.dwSchemeLength);
    out.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    out.port = parts.nPort;
    out.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    out.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (out.path.empty()) out.path = L"/";
    return out;
}

bool is_https(const CrackedUrl& url) {
    return _wcsicmp(url.scheme.c_str(), L"https") == 0;
}

// The address a Location header names, read against the address it came from.
std::wstring resolve_location(const CrackedUrl& base, const std::wstring& location) {
    const auto colon = location.find(L':');
    const auto first_separator = location.find_first_of(L"/?#");
    if (colon != std::wstring::npos &&
        (first_separator == std::wstring::npos || colon < first_separator))
        return location;  // it names its own scheme
    const std::wstring origin =
        base.scheme + L"://" +
        (base.host.find(L':') != std::wstring::npos ? L"[" + base.host + L"]" : base.host) + L":" +
        std::to_wstring(base.port);
    if (location.starts_with(L"//")) return base.scheme + L":" + location;
    if (location.starts_with(L"/")) return origin + location;
    std::wstring directory = base.path.substr(0, base.path.find_first_of(L"?#"));
    directory = directory.substr(0, directory.rfind(L'/') + 1);
    if (location.starts_with(L"?"))
        return origin + base.path.substr(0, base.path.find(L'?')) + location;
    return origin + directory + location;
}

std::optional<std::wstring> query_header(HINTERNET request, DWORD which) {
    DWORD size = 0;
    WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                        WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
    std::wstring value(size / sizeof(wchar_t), L'\0');
    if (!WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                             WINHTTP_NO_HEADER_INDEX))
        return std::nullopt;
    value.resize(size / sizeof(wchar_t));
    return value;
}

std::optional<uint64_t> parse_length(const std::wstring& text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    uint64_t value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - L'0');
    }
    return value;
}

#ifdef HALVORAN_TEST_UPDATE_CA
struct CertContext {
    PCCERT_CONTEXT cert = nullptr;
    CertContext() = default;
    CertContext(const CertContext&) = delete;
    CertContext& operator=(const CertContext&) = delete;
    ~CertContext() {
        if (cert) CertFreeCertificateContext(cert);
    }
};

struct CertStore {
    HCERTSTORE store = nullptr;
    explicit CertStore(HCERTSTORE s) : store(s) {}
    CertStore(const CertStore&) = delete;
    CertStore& operator=(const CertStore&) = delete;
    ~CertStore() {
        if (store) CertCloseStore(store, 0);
    }
};

struct CertChain {
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    CertChain() = default;
    CertChain(const CertChain&) = delete;
    CertChain& operator=(const CertChain&) = delete;
    ~CertChain() {
        if (chain) CertFreeCertificateChain(chain);
    }
};

bool same_certificate(PCCERT_CONTEXT a, PCCERT_CONTEXT b) {
    return a->cbCertEncoded == b->cbCertEncoded &&
           std::memcmp(a->pbCertEncoded, b->pbCertEncoded, a->cbCertEncoded) == 0;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
    FILE* file = _wfopen(path.c_str(), L"rb");
    if (!file) return std::nullopt;
    std::string bytes;
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0 && bytes.size() < 1024 * 1024)
        bytes.append(buffer, n);
    fclose(file);
    return bytes;
}

// The test build's extra trust anchor. WinHTTP was told to let an unknown authority pass (it
// still checks the name and the dates itself); this check then accepts the server's chain only
// when it ends in the PEM file's authority itself, byte for byte, or when the system trusts it,
// with no other fault either way, and when it names the host.
std::optional<std::string> check_against_test_ca(HINTERNET request,
                                                 const std::filesystem::path& ca_file,
                                                 const std::wstring& host) {
    // Which check refused is said after the refusal, for a test that fails on it.
    auto refused = [](std::string_view why) {
        return fmt::format("the server's certificate is not trusted ({})", why);
    };
    const auto pem = read_small_file(ca_file);
    if (!pem) return std::string("the test certificate authority could not be read");
    DWORD der_size = 0;
    if (!CryptStringToBinaryA(pem->data(), static_cast<DWORD>(pem->size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &der_size, nullptr, nullptr))
        return std::string("the test certificate authority is not a PEM certificate");
    std::vector<BYTE> der(der_size);
    if (!CryptStringToBinaryA(pem->data(), static_cast<DWORD>(pem->size()),
                              CRYPT_STRING_BASE64HEADER, der.data(), &der_size, nullptr, nullptr))
        return std::string("the test certificate authority is not a PEM certificate");
    CertContext ca;
    ca.cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), der_size);
    if (!ca.cert) return std::string("the test certificate authority is not a certificate");

    CertContext server;
    DWORD size = sizeof server.cert;
    if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &server.cert, &size) ||
        !server.cert)
        return refused(fmt::format("no server certificate, error {}", GetLastError()));

    // The test authority and the certificates the server sent along with its own.
    CertStore extra(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    CertStore collection(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    if (!extra.store || !collection.store ||
        !CertAddCertificateContextToStore(extra.store, ca.cert, CERT_STORE_ADD_ALWAYS, nullptr) ||
        !CertAddStoreToCollection(collection.store, extra.store, 0, 0))
        return refused(fmt::format("no certificate store, error {}", GetLastError()));
    if (server.cert->hCertStore)
        CertAddStoreToCollection(collection.store, server.cert->hCertStore, 0, 0);

    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    CertChain chain;
    if (!CertGetCertificateChain(nullptr, server.cert, nullptr, collection.store, &para, 0, nullptr,
                                 &chain.chain) ||
        !chain.chain || chain.chain->cChain == 0 || chain.chain->rgpChain[0]->cElement == 0)
        return refused(fmt::format("no chain, error {}", GetLastError()));
    const auto* simple = chain.chain->rgpChain[0];
    const PCCERT_CONTEXT top = simple->rgpElement[simple->cElement - 1]->pCertContext;
    // The chain must reach the test authority itself: one that merely shares its name or
    // serial number is someone else's.
    const bool ends_in_test_ca = simple->cElement >= 2 && same_certificate(top, ca.cert);
    // Revocation cannot be looked up for a test authority, nor is it for the system's here.
    DWORD faults = chain.chain->TrustStatus.dwErrorStatus &
                   ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                                       CERT_TRUST_IS_OFFLINE_REVOCATION);
    if (ends_in_test_ca) faults &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
    if (faults != CERT_TRUST_NO_ERROR)
        return refused(fmt::format("chain status {:#x}, {} certificates, {}", faults,
                                   simple->cElement,
                                   ends_in_test_ca ? "ends in the test CA" : "another root"));

    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.dwFlags = ends_in_test_ca ? CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG : 0;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.chain, &policy, &status) ||
        status.dwError != 0)
        return refused(fmt::format("policy error {:#x}", status.dwError));
    return std::nullopt;
}
#endif

}  // namespace

struct TransferHandle::State {
    Internet session;
    TransferSettings settings;
    std::string url;
    std::vector<std::wstring> headers;
    HeaderSink header_sink;
    BodySink body_sink;
    uint64_t max_body_bytes = UINT64_MAX;
    size_t piece_bytes = DEFAULT_PIECE_BYTES;

    long status = 0;
    std::optional<uint64_t> length;
    bool read_timed_out = false;
    bool deadline_passed = false;
    bool ended_early = false;

    // Whether the deadline rather than the read time-out decided the length of the wait that
    // set_wait last set up.
    bool wait_cut_by_deadline = false;

    // Sets the time-outs of the next wait: the read time-out, cut short by the deadline. The
    // failure's text when the deadline has passed or the time-outs cannot be set.
    std::optional<std::string> set_wait(HINTERNET request) {
        const auto now = std::chrono::steady_clock::now();
        auto wait = settings.read_timeout;
        wait_cut_by_deadline = false;
        if (settings.deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*settings.deadline - now);
            if (left.count() <= 0) {
                deadline_passed = true;
                return timed_out();
            }
            if (left < wait) {
                wait = left;
                wait_cut_by_deadline = true;
            }
        }
        const int ms = static_cast<int>(std::clamp<int64_t>(wait.count(), 1, INT32_MAX));
        const int connect = static_cast<int>(std::clamp<int64_t>(
            std::min<int64_t>(settings.connect_timeout.count(), wait.count()), 1, INT32_MAX));
        if (!WinHttpSetTimeouts(request, connect, connect, ms, ms))
            return winhttp_error_text(GetLastError());
        return std::nullopt;
    }

    // WinHTTP reports a wait that ran out as ERROR_WINHTTP_TIMEOUT; Wine's reports it as the
    // socket's own WSAETIMEDOUT.
    static bool is_timeout(DWORD error) {
        return error == ERROR_WINHTTP_TIMEOUT || error == WSAETIMEDOUT;
    }

    std::string timed_out() {
        if (deadline_passed || wait_cut_by_deadline ||
            (settings.deadline && std::chrono::steady_clock::now() >= *settings.deadline)) {
            deadline_passed = true;
            return "the transfer did not finish in time";
        }
        read_timed_out = true;
        const double seconds = static_cast<double>(settings.read_timeout.count()) / 1000.0;
        return fmt::format("no data received for {:g} second{}", seconds,
                           seconds == 1.0 ? "" : "s");
    }

    std::string ended_before_length() {
        ended_early = true;
        return "the body ended before its announced length";
    }

    // The text for a failed WinHTTP call that waited for the server, after set_wait.
    std::string failure(DWORD error) {
        if (is_timeout(error)) return timed_out();
        return winhttp_error_text(error);
    }

    void deliver_head(HINTERNET request) {
        if (!header_sink) return;
        const auto raw = query_header(request, WINHTTP_QUERY_RAW_HEADERS_CRLF);
        if (!raw) return;
        const std::string text = from_wide(*raw);
        // One line at a time with its line end, as the server sent them; the blank line that ends
        // the head is left out.
        size_t at = 0;
        while (at < text.size()) {
            const auto end = text.find("\r\n", at);
            const size_t stop = end == std::string::npos ? text.size() : end + 2;
            if (stop - at > 2) header_sink(std::string_view(text).substr(at, stop - at));
            at = stop;
        }
    }

    std::optional<std::string> perform() {
        status = 0;
        length.reset();
        std::wstring address = to_wide(url);
        for (long hop = 0;; ++hop) {
            const auto target = crack(address);
            if (!target) return std::string("URL rejected: malformed address");
            if (!is_https(*target))
                return hop == 0 ? std::string("the address is not https")
                                : std::string("a redirect left https");
            Internet connection(
                WinHttpConnect(session.handle, target->host.c_str(), target->port, 0));
            if (!connection.handle) return winhttp_error_text(GetLastError());
            Internet request(WinHttpOpenRequest(connection.handle, L"GET", target->path.c_str(),
                                                nullptr, WINHTTP_NO_REFERER,
                                                WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
            if (!request.handle) return winhttp_error_text(GetLastError());
            DWORD option = WINHTTP_DISABLE_REDIRECTS;
            WinHttpSetOption(request.handle, WINHTTP_OPTION_DISABLE_FEATURE, &option,
                             sizeof option);
#ifdef HALVORAN_TEST_UPDATE_CA
            if (settings.test_ca_file) {
                // Checked below, against the test CA, before anything of the answer is used.
                DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
                WinHttpSetOption(request.handle, WINHTTP_OPTION_SECURITY_FLAGS, &flags,
                                 sizeof flags);
            }
#endif
            for (const auto& line : headers) {
                WinHttpAddRequestHeaders(request.handle, line.c_str(),
                                         static_cast<DWORD>(line.size()),
                                         WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
            }
            if (auto failed = set_wait(request.handle)) return failed;
            if (!WinHttpSendRequest(request.handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                    WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
                // Connecting and the handshake: a time-out here is the deadline's or the
                // connection's, not the read time-out's.
                const DWORD error = GetLastError();
                if (is_timeout(error) && wait_cut_by_deadline) return timed_out();
                return winhttp_error_text(error);
            }
            if (auto failed = set_wait(request.handle)) return failed;
            if (!WinHttpReceiveResponse(request.handle, nullptr)) return failure(GetLastError());
#ifdef HALVORAN_TEST_UPDATE_CA
            if (settings.test_ca_file) {
                if (auto refused =
                        check_against_test_ca(request.handle, *settings.test_ca_file, target->host))
                    return refused;
            }
#endif
            DWORD code = 0, size = sizeof code;
            WinHttpQueryHeaders(
                request.handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX);
            status = static_cast<long>(code);
            deliver_head(request.handle);
            if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
                const auto location = query_header(request.handle, WINHTTP_QUERY_LOCATION);
                if (location) {
                    if (hop >= MAX_REDIRECTS)
                        return fmt::format("Number of redirects hit maximum amount ({})",
                                           MAX_REDIRECTS);
                    address = resolve_location(*target, *location);
                    continue;
                }
            }
            return read_body(request.handle);
        }
    }

    std::optional<std::string> read_body(HINTERNET request) {
        if (!query_header(request, WINHTTP_QUERY_TRANSFER_ENCODING)) {
            if (const auto text = query_header(request, WINHTTP_QUERY_CONTENT_LENGTH))
                length = parse_length(*text);
        }
        if (length && *length > max_body_bytes)
            return fmt::format("the body is larger than {} bytes", max_body_bytes);
        std::vector<char> buffer(piece_bytes);
        uint64_t received = 0;
        for (;;) {
            if (auto failed = set_wait(request)) return failed;
            DWORD available = 0;
            if (!WinHttpQueryDataAvailable(request, &available)) {
                const DWORD error = GetLastError();
                if (is_timeout(error)) return timed_out();
                // The connection ended before the announced length: the length check's to
                // report ("received 4000 of 5000 bytes"), as libcurl's partial file is.
                if (length && received < *length) return ended_before_length();
                return winhttp_error_text(error);
            }
            if (available == 0) break;
            DWORD got = 0;
            const DWORD want = static_cast<DWORD>(std::min<size_t>(available, buffer.size()));
            if (!WinHttpReadData(request, buffer.data(), want, &got))
                return failure(GetLastError());
            if (got == 0) break;
            received += got;
            if (body_sink && !body_sink(std::string_view(buffer.data(), got)))
                return std::string("the transfer was stopped by its receiver");
        }
        if (length && received < *length) return ended_before_length();
        return std::nullopt;
    }
};

std::expected<TransferClientLease, std::string> acquire_transfer_client() {
    return TransferClientLease{};
}

std::optional<UrlParts> parse_transfer_url(std::string_view text) {
    if (const auto url = crack(to_wide(text)))
        return UrlParts{from_wide(url->scheme), from_wide(url->host)};
    // WinHTTP reads http and https alone; any other scheme ("ftp://host/") still parses as an
    // address, one this client will not fetch.
    const auto separator = text.find("://");
    if (separator == std::string_view::npos || separator == 0) return std::nullopt;
    const std::string_view scheme = text.substr(0, separator);
    for (size_t i = 0; i < scheme.size(); ++i) {
        const auto c = static_cast<unsigned char>(scheme[i]);
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!(letter || (i > 0 && other))) return std::nullopt;
    }
    std::string_view authority = text.substr(separator + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host = authority;
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = host.substr(1, close - 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    for (unsigned char c : host) {
        if (c <= ' ' || c == 0x7f) return std::nullopt;
    }
    return UrlParts{std::string(scheme), std::string(host)};
}

TransferHandle::TransferHandle() : state_(std::make_unique<State>()) {
    // No proxy at all: neither the system's settings nor the environment's.
    state_->session.reset(WinHttpOpen(to_wide(UPDATER_USER_AGENT).c_str(),
                                      WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                      WINHTTP_NO_PROXY_BYPASS, 0));
    if (state_->session.handle) {
        DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
        protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
#endif
        if (!WinHttpSetOption(state_->session.handle, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                              sizeof protocols)) {
            // A system without TLS 1.3 in WinHTTP takes TLS 1.2 alone.
            protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
            if (!WinHttpSetOption(state_->session.handle, WINHTTP_OPTION_SECURE_PROTOCOLS,
                                  &protocols, sizeof protocols))
                state_->session.reset();
        }
    }
}

TransferHandle::~TransferHandle() = default;

bool TransferHandle::valid() const {
    return state_->session.handle != nullptr;
}

void TransferHandle::begin(const std::string& url, const TransferSettings& settings) {
    State& s = *state_;
    s.settings = settings;
    s.url = url;
    s.headers.clear();
    s.header_sink = nullptr;
    s.body_sink = nullptr;
    s.max_body_bytes = UINT64_MAX;
    s.piece_bytes = DEFAULT_PIECE_BYTES;
    s.status = 0;
    s.length.reset();
    s.read_timed_out = false;
    s.deadline_passed = false;
    s.ended_early = false;
}

void TransferHandle::add_header(const std::string& line) {
    state_->headers.push_back(to_wide(line));
}
void TransferHandle::set_header_sink(HeaderSink sink) {
    state_->header_sink = std::move(sink);
}
void TransferHandle::set_body_sink(BodySink sink) {
    state_->body_sink = std::move(sink);
}
void TransferHandle::set_max_body_bytes(uint64_t bytes) {
    state_->max_body_bytes = bytes;
}
void TransferHandle::set_piece_bytes(size_t bytes) {
    state_->piece_bytes = std::max<size_t>(bytes, 1);
}

std::optional<std::string> TransferHandle::perform() {
    if (!state_->session.handle) return std::string("the HTTP client could not be created");
    return state_->perform();
}

bool TransferHandle::read_timed_out() const {
    return state_->read_timed_out;
}
bool TransferHandle::deadline_passed() const {
    return state_->deadline_passed;
}
long TransferHandle::response_code() const {
    return state_->status;
}
std::optional<uint64_t> TransferHandle::content_length() const {
    return state_->length;
}
bool TransferHandle::body_ended_early() const {
    return state_->ended_early;
}

}  // namespace halvoran::updater_download
