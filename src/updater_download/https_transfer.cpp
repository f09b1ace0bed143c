#include "updater_download/https_transfer.h"

#include <cstdlib>

#include <fmt/format.h>

#include "updater_download/curl_library.h"

namespace halvoran::updater_download {

bool test_ca_supported() {
#ifdef HALVORAN_TEST_UPDATE_CA
    return true;
#else
    return false;
#endif
}

std::optional<std::filesystem::path> tls_test_ca_file() {
#ifdef HALVORAN_TEST_UPDATE_CA
    if (const char* file = std::getenv("HALVORAN_TEST_UPDATE_CA_FILE"); file && *file) {
        return std::filesystem::path(file);
    }
#endif
    return std::nullopt;
}

TransferHandle::TransferHandle() {
    if (auto lease = acquire_curl()) {
        lease_ = std::move(*lease);
        curl_ = curl().easy_init();
    }
}

TransferHandle::~TransferHandle() {
    if (headers_) curl().slist_free_all(headers_);
    if (curl_) curl().easy_cleanup(curl_);
}

void TransferHandle::begin(const std::string& url, const TransferSettings& settings) {
    if (!curl_) return;
    // A reset keeps the connection cache, so a retry or the next request reuses the connection.
    curl().easy_reset(curl_);
    if (headers_) {
        curl().slist_free_all(headers_);
        headers_ = nullptr;
    }
    settings_ = settings;
    read_timed_out_ = false;
    deadline_passed_ = false;
    error_buffer_[0] = '\0';
    last_data_ = std::chrono::steady_clock::now();

    curl().easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl().easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_buffer_);
    curl().easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    // https and nothing else, on the first request and after every redirect.
    curl().easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "https");
    curl().easy_setopt(curl_, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl().easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L);
    curl().easy_setopt(curl_, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    // An empty proxy switches proxies off, the ones named by http_proxy, https_proxy and
    // ALL_PROXY included.
    curl().easy_setopt(curl_, CURLOPT_PROXY, "");
    curl().easy_setopt(curl_, CURLOPT_NOPROXY, "*");
    curl().easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl().easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
    curl().easy_setopt(curl_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
#ifdef HALVORAN_TEST_UPDATE_CA
    if (settings.test_ca_file)
        curl().easy_setopt(curl_, CURLOPT_CAINFO, settings.test_ca_file->c_str());
#endif
    curl().easy_setopt(curl_, CURLOPT_USERAGENT, std::string(UPDATER_USER_AGENT).c_str());
    curl().easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings.connect_timeout.count()));
    // The read time-out and the deadline are watched here: libcurl's own low-speed limit
    // averages, so a slow but steady drip would trip it.
    curl().easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
    curl().easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, &TransferHandle::on_progress);
    curl().easy_setopt(curl_, CURLOPT_XFERINFODATA, this);
    if (settings.deadline) {
        // The progress callback, which libcurl calls at least once a second, ends the transfer
        // at the deadline and says so. libcurl's own total time-out is only a backstop a second
        // later: set to the deadline itself it fires by its own clock, a hair before ours, and
        // the missed deadline was then reported as some other failure.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *settings.deadline - std::chrono::steady_clock::now());
        curl().easy_setopt(curl_, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(std::max<int64_t>(1, left.count()) + 1000));
    }
}

void TransferHandle::add_header(const std::string& line) {
    if (!curl_) return;
    headers_ = curl().slist_append(headers_, line.c_str());
    curl().easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
}

void TransferHandle::note_data_received() {
    last_data_ = std::chrono::steady_clock::now();
}

int TransferHandle::on_progress(void* self_ptr, int64_t, int64_t, int64_t, int64_t) {
    auto* self = static_cast<TransferHandle*>(self_ptr);
    const auto now = std::chrono::steady_clock::now();
    if (self->settings_.deadline && now >= *self->settings_.deadline) {
        self->deadline_passed_ = true;
        return 1;
    }
    if (now - self->last_data_ > self->settings_.read_timeout) {
        self->read_timed_out_ = true;
        return 1;
    }
    return 0;
}

std::optional<std::string> TransferHandle::perform() {
    if (!curl_) return std::string("the HTTP client could not be created");
    const CURLcode code = curl().easy_perform(curl_);
    last_result_ = code;
    if (code == CURLE_OK) return std::nullopt;
    if (code == CURLE_ABORTED_BY_CALLBACK || code == CURLE_OPERATION_TIMEDOUT) {
        // Ended before the name lookup was done: its thread goes on inside libcurl.
        curl_off_t lookup = 0;
        if (curl().easy_getinfo(curl_, CURLINFO_NAMELOOKUP_TIME_T, &lookup) != CURLE_OK ||
            lookup == 0) {
            keep_curl_loaded();
        }
    }
    if (read_timed_out_) {
        const double seconds = static_cast<double>(settings_.read_timeout.count()) / 1000.0;
        return fmt::format("no data received for {:g} second{}", seconds,
                           seconds == 1.0 ? "" : "s");
    }
    if (deadline_passed_ || (code == CURLE_OPERATION_TIMEDOUT && settings_.deadline &&
                             std::chrono::steady_clock::now() >= *settings_.deadline)) {
        deadline_passed_ = true;
        return std::string("the transfer did not finish in time");
    }
    if (error_buffer_[0] != '\0')
        return fmt::format("{}: {}", curl().easy_strerror(code), error_buffer_);
    return std::string(curl().easy_strerror(code));
}

long TransferHandle::response_code() const {
    long code = 0;
    if (curl_) curl().easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

}  // namespace halvoran::updater_download
