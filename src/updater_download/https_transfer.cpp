// The transfers on libcurl (loaded when first needed, curl_library.h).
#include "updater_download/https_transfer.h"

#include <fmt/format.h>

#include "updater_download/curl_library.h"

namespace halvoran::updater_download {

// Everything one handle needs across a transfer. libcurl is given the address of this object and
// of its error buffer, so it must stay in place while the handle lives. The lease goes with the
// object, after ~TransferHandle has freed the list and the handle through curl().
struct TransferHandle::State {
    TransferClientLease lease;
    CURL* curl = nullptr;
    curl_slist* headers = nullptr;
    TransferSettings settings;
    HeaderSink header_sink;
    BodySink body_sink;
    // When the last header or body bytes came in; begin sets it too, so silence during lookup and
    // connecting counts as well.
    std::chrono::steady_clock::time_point last_data{};
    bool read_timed_out = false;
    bool deadline_passed = false;
    CURLcode last_result = CURLE_OK;
    char error_buffer[CURL_ERROR_SIZE] = {};

    // Sees the header lines of redirect answers as well as those of the final one. The sink cannot
    // stop the transfer from here, as all bytes are reported as taken.
    static size_t on_header(char* data, size_t size, size_t count, void* self_ptr) {
        auto* self = static_cast<State*>(self_ptr);
        const size_t n = size * count;
        self->last_data = std::chrono::steady_clock::now();
        if (self->header_sink) self->header_sink(std::string_view(data, n));
        return n;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* self_ptr) {
        auto* self = static_cast<State*>(self_ptr);
        const size_t n = size * count;
        self->last_data = std::chrono::steady_clock::now();
        // Reporting fewer bytes than were delivered makes libcurl end the transfer with a write
        // error; this is how a sink's false becomes a failure.
        if (self->body_sink && !self->body_sink(std::string_view(data, n))) return 0;
        return n;
    }

    static int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* self = static_cast<State*>(self_ptr);
        const auto now = std::chrono::steady_clock::now();
        // Tested before the silence limit, and each branch returns at once, so one abort sets one
        // flag. A non-zero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK.
        if (self->settings.deadline && now >= *self->settings.deadline) {
            self->deadline_passed = true;
            return 1;
        }
        // Measures the gap since the last bytes, not the total time: with a 13-second limit, a
        // server sending something every 5 seconds never trips it.
        if (now - self->last_data > self->settings.read_timeout) {
            self->read_timed_out = true;
            return 1;
        }
        return 0;
    }
};

std::expected<TransferClientLease, std::string> acquire_transfer_client() {
    return acquire_curl();
}

std::optional<UrlParts> parse_transfer_url(std::string_view text) {
    // If no other lease is held, this loads libcurl for one parse and unloads it on return. A load
    // failure gives nullopt, just as a malformed URL does.
    auto lease = acquire_curl();
    if (!lease) return std::nullopt;
    CURLU* url = curl().url();
    if (!url) return std::nullopt;
    // A string_view need not end in a null character, which curl_url_set requires.
    const std::string owned(text);
    std::optional<UrlParts> parsed;
    // The flag lets through schemes libcurl cannot transfer, so a caller that wants https has to
    // test the scheme itself.
    if (curl().url_set(url, CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl().url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
            parsed = UrlParts{scheme, {}};
            if (curl().url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK) parsed->host = host;
        }
        // Both strings were allocated by libcurl and go back through its own free, which accepts
        // the null left by a failed get.
        curl().free(scheme);
        curl().free(host);
    }
    curl().url_cleanup(url);
    return parsed;
}

TransferHandle::TransferHandle() : state_(std::make_unique<State>()) {
    // Failure is not reported here: curl stays null, valid() returns false, and the other methods
    // do without libcurl.
    if (auto lease = acquire_curl()) {
        state_->lease = std::move(*lease);
        state_->curl = curl().easy_init();
    }
}

TransferHandle::~TransferHandle() {
    // Headers are added only when there is a handle, so a non-null list implies a held lease and
    // curl() cannot abort here.
    if (state_->headers) curl().slist_free_all(state_->headers);
    if (state_->curl) curl().easy_cleanup(state_->curl);
}

bool TransferHandle::valid() const {
    return state_->curl != nullptr;
}

// Starts each request and must precede the sinks, headers and limits, since it clears them all.
// The connection opens only in perform.
void TransferHandle::begin(const std::string& url, const TransferSettings& settings) {
    State& s = *state_;
    if (!s.curl) return;
    // A reset keeps the connection cache, so a retry or the next request reuses the connection.
    curl().easy_reset(s.curl);
    // Freed after the reset, when the handle no longer points to the list.
    if (s.headers) {
        curl().slist_free_all(s.headers);
        s.headers = nullptr;
    }
    // Kept as a copy because on_progress and perform read the limits after this call has returned.
    s.settings = settings;
    s.header_sink = nullptr;
    s.body_sink = nullptr;
    s.read_timed_out = false;
    s.deadline_passed = false;
    s.last_result = CURLE_OK;
    s.error_buffer[0] = '\0';
    // The silence clock starts here, so a long pause between begin and perform uses up
    // read_timeout.
    s.last_data = std::chrono::steady_clock::now();

    CURL* easy = s.curl;
    curl().easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, s.error_buffer);
    // Keeps libcurl from using signals for its time-outs, which matters when transfers run on
    // several threads.
    curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // https and nothing else, on the first request and after every redirect.
    curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl().easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl().easy_setopt(easy, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    // An empty proxy switches proxies off, the ones named by http_proxy, https_proxy and
    // ALL_PROXY included.
    curl().easy_setopt(easy, CURLOPT_PROXY, "");
    curl().easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl().easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl().easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // This is the lowest version accepted, so TLS 1.3 can still be negotiated. The cast matters
    // because setopt is variadic and reads a long.
    curl().easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
#ifdef HALVORAN_TEST_UPDATE_CA
    if (settings.test_ca_file)
        curl().easy_setopt(easy, CURLOPT_CAINFO, settings.test_ca_file->c_str());
#endif
    // The temporary may die at once, since libcurl copies string options. It does not copy the
    // error buffer, the callback data or the header list.
    curl().easy_setopt(easy, CURLOPT_USERAGENT, std::string(UPDATER_USER_AGENT).c_str());
    curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(settings.connect_timeout.count()));
    curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &State::on_header);
    curl().easy_setopt(easy, CURLOPT_HEADERDATA, &s);
    curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &State::on_body);
    curl().easy_setopt(easy, CURLOPT_WRITEDATA, &s);
    // The read time-out and the deadline are watched here: libcurl's own low-speed limit
    // averages, so a slow but steady drip would trip it.
    curl().easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    // Called only because NOPROGRESS is 0 above; with libcurl's default of 1, neither limit would
    // be watched.
    curl().easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &State::on_progress);
    curl().easy_setopt(easy, CURLOPT_XFERINFODATA, &s);
    if (settings.deadline) {
        // The progress callback, which libcurl calls at least once a second, ends the transfer
        // at the deadline and says so. libcurl's own total time-out is only a backstop a second
        // later: set to the deadline itself it fires by its own clock, a hair before ours, and
        // the missed deadline was then reported as some other failure.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *settings.deadline - std::chrono::steady_clock::now());
        // With 12 seconds left this sets 13000 ms; with the deadline 300 ms past, 1001 ms. The
        // floor of 1 keeps a long-past deadline from giving zero, which means no limit to libcurl,
        // or a negative value.
        curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                           static_cast<long>(std::max<int64_t>(1, left.count()) + 1000));
    }
}

void TransferHandle::add_header(const std::string& line) {
    if (!state_->curl) return;
    // Appending to an empty list creates its head, so the result is stored and passed to the
    // handle again. The list must live until the transfer is over.
    state_->headers = curl().slist_append(state_->headers, line.c_str());
    curl().easy_setopt(state_->curl, CURLOPT_HTTPHEADER, state_->headers);
}

void TransferHandle::set_header_sink(HeaderSink sink) {
    state_->header_sink = std::move(sink);
}
void TransferHandle::set_body_sink(BodySink sink) {
    state_->body_sink = std::move(sink);
}

// Lets libcurl refuse a body whose announced length is over the limit before reading it. A caller
// that needs a firm bound must count in its body sink too, as check_feed does.
void TransferHandle::set_max_body_bytes(uint64_t bytes) {
    if (state_->curl)
        curl().easy_setopt(state_->curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(bytes));
}

// Sets the receive buffer, and so the usual upper size of the pieces given to the body sink;
// libcurl treats it as a wish.
void TransferHandle::set_piece_bytes(size_t bytes) {
    if (state_->curl)
        curl().easy_setopt(state_->curl, CURLOPT_BUFFERSIZE, static_cast<long>(bytes));
}

// Blocks until the transfer ends. An empty result means only that the exchange worked: an HTTP 404
// also returns nullopt, so callers must look at response_code.
std::optional<std::string> TransferHandle::perform() {
    State& s = *state_;
    if (!s.curl) return std::string("the HTTP client could not be created");
    const CURLcode code = curl().easy_perform(s.curl);
    s.last_result = code;
    if (code == CURLE_OK) return std::nullopt;
    if (code == CURLE_ABORTED_BY_CALLBACK || code == CURLE_OPERATION_TIMEDOUT) {
        // Ended before the name lookup was done: its thread goes on inside libcurl.
        curl_off_t lookup = 0;
        // Has to run before the returns below. A failed query counts as an unfinished lookup,
        // because unloading the library under a running thread would crash the process.
        if (curl().easy_getinfo(s.curl, CURLINFO_NAMELOOKUP_TIME_T, &lookup) != CURLE_OK ||
            lookup == 0) {
            keep_curl_loaded();
        }
    }
    if (s.read_timed_out) {
        // The limit is held in milliseconds: 1000 reads "1 second", 1500 reads "1.5 seconds".
        const double seconds = static_cast<double>(s.settings.read_timeout.count()) / 1000.0;
        return fmt::format("no data received for {:g} second{}", seconds,
                           seconds == 1.0 ? "" : "s");
    }
    // The second half covers libcurl's own timer firing once the deadline has passed. A connect
    // time-out before the deadline falls through and keeps libcurl's text.
    if (s.deadline_passed || (code == CURLE_OPERATION_TIMEDOUT && s.settings.deadline &&
                              std::chrono::steady_clock::now() >= *s.settings.deadline)) {
        // Set here as well, so that deadline_passed() agrees with the returned text.
        s.deadline_passed = true;
        return std::string("the transfer did not finish in time");
    }
    if (s.error_buffer[0] != '\0')
        return fmt::format("{}: {}", curl().easy_strerror(code), s.error_buffer);
    return std::string(curl().easy_strerror(code));
}

bool TransferHandle::read_timed_out() const {
    return state_->read_timed_out;
}
bool TransferHandle::deadline_passed() const {
    return state_->deadline_passed;
}

long TransferHandle::response_code() const {
    // Stays 0 when no answer arrived; after redirects the code is that of the last answer.
    long code = 0;
    if (state_->curl) curl().easy_getinfo(state_->curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

std::optional<uint64_t> TransferHandle::content_length() const {
    curl_off_t length = -1;
    if (state_->curl)
        curl().easy_getinfo(state_->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // libcurl also uses -1 for a length the server did not give, so nullopt means unknown, while 0
    // is a real, empty length.
    if (length < 0) return std::nullopt;
    return static_cast<uint64_t>(length);
}

bool TransferHandle::body_ended_early() const {
    // True when the connection closed before the announced length was reached; the result stays
    // until the next begin or perform.
    return state_->last_result == CURLE_PARTIAL_FILE;
}

}  // namespace halvoran::updater_download
