// The one way the updater talks to a server: libcurl easy transfers that speak https and nothing
// else (redirects included), always verify the server's certificate and name against the system's
// certificate store, never take a proxy from the environment or the system, and give up on a
// server that sends nothing for longer than the read time-out. Used by the feed request and by the
// package download; nothing else of the shell needs a network client.
//
//   TransferSettings settings{.read_timeout = 30s};
//   TransferHandle handle;                 // one per thread; reused for connection reuse
//   handle.begin(url, settings);           // then set the transfer's own callbacks and headers
//   auto error = handle.perform();         // empty text on success, else the client's own text
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "updater_download/curl_lease.h"

typedef void CURL;
struct curl_slist;

namespace halvoran::updater_download {

inline constexpr std::string_view UPDATER_USER_AGENT = "Halvoran-Desktop-Updater/1";
// Redirects are the client library's business; a handful is all a download mirror needs.
inline constexpr long MAX_REDIRECTS = 10;

struct TransferSettings {
    std::chrono::milliseconds connect_timeout{10'000};
    // The longest wait for the next piece of data; every piece that arrives starts it again.
    std::chrono::milliseconds read_timeout{30'000};
    // When set, the whole transfer ends at this moment, whatever it is doing.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // A test build's extra trust anchor (see tls_test_ca_file); ignored by any other build.
    std::optional<std::filesystem::path> test_ca_file;
};

// True only in a build configured with HALVORAN_TEST_UPDATE_CA=ON.
bool test_ca_supported();
// In such a build, the certificate authority named by $HALVORAN_TEST_UPDATE_CA_FILE (a PEM file)
// when it is set; otherwise, and in every other build, none: release builds take no trust
// anchor from the environment.
std::optional<std::filesystem::path> tls_test_ca_file();

// Owns one easy handle, and a lease on libcurl for as long as it lives. Not shared between
// threads.
class TransferHandle {
  public:
    TransferHandle();
    ~TransferHandle();
    TransferHandle(const TransferHandle&) = delete;
    TransferHandle& operator=(const TransferHandle&) = delete;

    bool valid() const { return curl_ != nullptr; }
    CURL* get() const { return curl_; }

    // Resets the handle and applies the safe settings: https only, certificate and host checks,
    // no proxy, the user agent, the time-outs, no signals. The caller adds its own callbacks
    // (write, header) and request headers afterwards.
    void begin(const std::string& url, const TransferSettings& settings);
    // Request headers for this transfer, e.g. "Accept: application/json".
    void add_header(const std::string& line);

    // Call from the transfer's write callback for every piece: restarts the read time-out.
    void note_data_received();

    // Runs the transfer. Answers nothing on success, else the client's error text (libcurl's
    // detailed message when it gave one). A read time-out reads "no data received for N
    // seconds"; the deadline "the transfer did not finish in time".
    std::optional<std::string> perform();

    bool read_timed_out() const { return read_timed_out_; }
    bool deadline_passed() const { return deadline_passed_; }
    long response_code() const;
    // libcurl's result code of the last perform() (CURLE_OK is 0).
    int last_result() const { return last_result_; }

  private:
    static int on_progress(void* self, int64_t, int64_t, int64_t, int64_t);

    CurlLease lease_;
    CURL* curl_ = nullptr;
    curl_slist* headers_ = nullptr;
    TransferSettings settings_;
    std::chrono::steady_clock::time_point last_data_{};
    bool read_timed_out_ = false;
    bool deadline_passed_ = false;
    int last_result_ = 0;
    char error_buffer_[256] = {};
};

}  // namespace halvoran::updater_download
