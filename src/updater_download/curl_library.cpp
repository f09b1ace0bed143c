#include "updater_download/curl_library.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace halvoran::updater_download {
namespace {

// The soname the build compiled against; a program may not load an arbitrary libcurl.
constexpr const char* CURL_SONAME = "libcurl.so.4";

template <typename Function>
bool resolve(void* library, const char* name, Function& target, std::string& missing) {
    target = reinterpret_cast<Function>(dlsym(library, name));
    if (!target && missing.empty()) missing = name;
    return target != nullptr;
}

std::expected<const CurlLibrary*, std::string> open_curl() {
    // Never closed: handles made from it may live until the process ends.
    void* library = dlopen(CURL_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = dlerror();
        return std::unexpected(fmt::format("cannot load {}: {}", CURL_SONAME, why ? why : "unknown error"));
    }
    static CurlLibrary api{};
    std::string missing;
    resolve(library, "curl_global_init", api.global_init, missing);
    resolve(library, "curl_easy_init", api.easy_init, missing);
    resolve(library, "curl_easy_cleanup", api.easy_cleanup, missing);
    resolve(library, "curl_easy_reset", api.easy_reset, missing);
    resolve(library, "curl_easy_setopt", api.easy_setopt, missing);
    resolve(library, "curl_easy_getinfo", api.easy_getinfo, missing);
    resolve(library, "curl_easy_perform", api.easy_perform, missing);
    resolve(library, "curl_easy_strerror", api.easy_strerror, missing);
    resolve(library, "curl_slist_append", api.slist_append, missing);
    resolve(library, "curl_slist_free_all", api.slist_free_all, missing);
    resolve(library, "curl_url", api.url, missing);
    resolve(library, "curl_url_cleanup", api.url_cleanup, missing);
    resolve(library, "curl_url_set", api.url_set, missing);
    resolve(library, "curl_url_get", api.url_get, missing);
    resolve(library, "curl_free", api.free, missing);
    if (!missing.empty()) return std::unexpected(fmt::format("{} has no {}", CURL_SONAME, missing));
    if (const CURLcode status = api.global_init(CURL_GLOBAL_DEFAULT); status != CURLE_OK) {
        return std::unexpected(std::string(api.easy_strerror(status)));
    }
    return &api;
}

}  // namespace

std::expected<const CurlLibrary*, std::string> load_curl() {
    static std::once_flag once;
    static std::expected<const CurlLibrary*, std::string> loaded = std::unexpected(std::string());
    std::call_once(once, [] { loaded = open_curl(); });
    return loaded;
}

const CurlLibrary& curl() {
    auto loaded = load_curl();
    if (!loaded) std::abort();
    return **loaded;
}

}  // namespace halvoran::updater_download
