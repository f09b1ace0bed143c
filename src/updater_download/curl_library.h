// libcurl, loaded when the first transfer needs it rather than when the shell starts: the library
// and the TLS, LDAP, SSH and Kerberos libraries it pulls in cost every start-up about 15 ms of
// loading and symbol binding before the window can appear, for transfers that come later.
#pragma once

#include <expected>
#include <string>

#include <curl/curl.h>

namespace halvoran::updater_download {

// The libcurl entry points the updater uses, resolved from the one loaded copy.
struct CurlLibrary {
    CURLcode (*global_init)(long flags);
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL* handle);
    void (*easy_reset)(CURL* handle);
    CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
    CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
    CURLcode (*easy_perform)(CURL* handle);
    const char* (*easy_strerror)(CURLcode code);
    curl_slist* (*slist_append)(curl_slist* list, const char* text);
    void (*slist_free_all)(curl_slist* list);
    CURLU* (*url)();
    void (*url_cleanup)(CURLU* handle);
    CURLUcode (*url_set)(CURLU* handle, CURLUPart part, const char* content, unsigned int flags);
    CURLUcode (*url_get)(const CURLU* handle, CURLUPart part, char** content, unsigned int flags);
    void (*free)(void* pointer);
};

// Loads libcurl and initialises it once per process; later calls answer the same outcome. The
// error names what could not be loaded or initialised.
std::expected<const CurlLibrary*, std::string> load_curl();

// The loaded library, for code that runs only after load_curl (or ensure_curl_ready) has
// succeeded; calling it before that is a programming fault and ends the process.
const CurlLibrary& curl();

}  // namespace halvoran::updater_download
