// The libcurl entry points the updater calls, resolved from the copy that a lease (curl_lease.h)
// keeps loaded.
#pragma once

#include <curl/curl.h>

#include "updater_download/curl_lease.h"

namespace halvoran::updater_download {

// The libcurl entry points the updater uses, resolved from the one loaded copy.
struct CurlLibrary {
    CURLcode (*global_init)(long flags);
    void (*global_cleanup)();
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

// The loaded library, for code that holds a lease; calling it without one is a programming
// fault and ends the process.
const CurlLibrary& curl();

}  // namespace halvoran::updater_download
