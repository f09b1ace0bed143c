// The one way the updater talks to a server: transfers that speak https and nothing else
// (redirects included), always verify the server's certificate and name against the system's
// certificate store, never take a proxy from the environment or the system, and give up on a
// server that sends nothing for longer than the read time-out. Used by the feed request and by the
// package download; nothing else of the shell needs a network client. libcurl carries it on Linux
// (https_transfer.cpp), WinHTTP on Windows (https_transfer_win32.cpp).
//
//   TransferSettings settings{.read_timeout = 30s};
//   TransferHandle handle;                 // one per thread; reused for connection reuse
//   handle.begin(url, settings);           // then the transfer's own sinks and headers
//   handle.set_body_sink([&](std::string_view piece) { ...; return true; });
//   auto error = handle.perform();         // empty on success, else the client's own text
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#ifndef _WIN32
#include "updater_download/curl_lease.h"
#endif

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

// Keeps the client library ready for transfers while it lives: libcurl is loaded for a check or
// an install and unloaded after the last one (curl_lease.h); WinHTTP is part of the system.
#ifdef _WIN32
struct TransferClientLease {};
#else
using TransferClientLease = CurlLease;
#endif
// The error names what could not be loaded or set up (the next call tries again).
std::expected<TransferClientLease, std::string> acquire_transfer_client();

// An address as the client library reads it; none when it does not parse as a URL.
struct UrlParts {
    std::string scheme;  // as written
    std::string host;    // empty when the address names none
};
std::optional<UrlParts> parse_transfer_url(std::string_view text);

// One transfer at a time, reused for the next (and its connection with it); it holds the client
// library for as long as it lives. Not shared between threads.
class TransferHandle {
  public:
    // Each header line of each response the transfer sees (redirects and interim answers
    // included), its status line first ("HTTP/1.1 206 Partial Content").
    using HeaderSink = std::function<void(std::string_view line)>;
    // Each piece of the final response's body, in order; false ends the transfer.
    using BodySink = std::function<bool(std::string_view piece)>;

    TransferHandle();
    ~TransferHandle();
    TransferHandle(const TransferHandle&) = delete;
    TransferHandle& operator=(const TransferHandle&) = delete;

    bool valid() const;

    // Starts a new transfer with the safe settings: https only, certificate and host checks, no
    // proxy, the user agent, the time-outs. The sinks and headers of the last one are dropped.
    void begin(const std::string& url, const TransferSettings& settings);
    // Request headers for this transfer, e.g. "Accept: application/json".
    void add_header(const std::string& line);
    void set_header_sink(HeaderSink sink);
    void set_body_sink(BodySink sink);
    // A body announced longer than this fails the transfer before any of it is read.
    void set_max_body_bytes(uint64_t bytes);
    // The size of the pieces the body sink is given, at most (larger pieces: fewer writes).
    void set_piece_bytes(size_t bytes);

    // Runs the transfer. Answers nothing on success, else the client's error text. A read
    // time-out reads "no data received for N seconds"; the deadline "the transfer did not finish
    // in time".
    std::optional<std::string> perform();

    bool read_timed_out() const;
    bool deadline_passed() const;
    // The final response's status (0 before a response head arrived).
    long response_code() const;
    // The final response's exact announced body length, when it announced one.
    std::optional<uint64_t> content_length() const;
    // The last perform() failed because the body ended before its announced length.
    bool body_ended_early() const;

    struct State;  // the client library's handle and this transfer's settings

  private:
    std::unique_ptr<State> state_;
};

}  // namespace halvoran::updater_download
