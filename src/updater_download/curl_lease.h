// libcurl, loaded while a transfer needs it rather than when the shell starts, and unloaded when
// the last one is over: the library and the TLS, LDAP, SSH and Kerberos libraries it pulls in
// cost every start-up about 15 ms of loading and symbol binding, and several MiB of memory for
// the rest of the session, for a check that runs at start and then every six hours.
//
//   auto lease = acquire_curl();   // loads libcurl unless another lease holds it already
//   if (!lease) ...;               // the text names what could not be loaded
//   curl().easy_init();            // curl_library.h: valid while any lease is held
#pragma once

#include <expected>
#include <string>

namespace halvoran::updater_download {

// Keeps libcurl loaded while it lives. The last lease to end cleans libcurl up and unloads it,
// with the libraries it brought along that nothing else uses.
class CurlLease {
  public:
    CurlLease() = default;  // holds nothing
    CurlLease(CurlLease&& other) noexcept : held_(other.held_) { other.held_ = false; }
    CurlLease& operator=(CurlLease&& other) noexcept;
    CurlLease(const CurlLease&) = delete;
    CurlLease& operator=(const CurlLease&) = delete;
    ~CurlLease();

    bool held() const { return held_; }

  private:
    friend std::expected<CurlLease, std::string> acquire_curl();
    bool held_ = false;
};

// Loads and initialises libcurl unless a lease holds it already; the error names what could not
// be loaded or initialised (the next call tries again).
std::expected<CurlLease, std::string> acquire_curl();

// Whether libcurl is loaded now (tests, diagnostics).
bool curl_loaded();

// A transfer abandoned during its name lookup leaves libcurl's resolver thread running inside
// the library until the system's lookup returns: from then on the library stays loaded.
void keep_curl_loaded();

}  // namespace halvoran::updater_download
