/*
 * Loads libcurl for the first lease and unloads it after the last, counting leases in one
 * process-wide state under a mutex. Loading resolves every entry point into a table of function
 * pointers, which curl() hands out. That table is usable only while a lease is held, so callers
 * must acquire first and let go of the lease after their last libcurl call.
 */
#include "updater_download/curl_library.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace halvoran::updater_download {
namespace {

// The soname the build compiled against; a program may not load an arbitrary libcurl.
constexpr const char* CURL_SONAME = "libcurl.so.4";

// The mutex guards the other fields. A null library means that the pointers in api must not be
// called, even if an earlier load filled them.
struct Loaded {
    std::mutex mutex;
    void* library = nullptr;
    int leases = 0;
    bool kept = false;
    CurlLibrary api{};
};

Loaded& loaded() {
    // Never destroyed: a lease may end while the process exits.
    static auto* state = new Loaded;
    return *state;
}

template <typename Function>
bool resolve(void* library, const char* name, Function& target, std::string& missing) {
    target = reinterpret_cast<Function>(dlsym(library, name));
    // Keeps the first missing name only, so open_curl can make all its calls and test once at the
    // end.
    if (!target && missing.empty()) missing = name;
    return target != nullptr;
}

std::expected<void, std::string> open_curl(Loaded& state) {
    // RTLD_NOW binds every symbol at once, so an unresolved one fails here and not in the middle
    // of a transfer.
    void* library = dlopen(CURL_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = dlerror();
        return std::unexpected(
            fmt::format("cannot load {}: {}", CURL_SONAME, why ? why : "unknown error"));
    }
    CurlLibrary& api = state.api;
    std::string missing;
    resolve(library, "curl_global_init", api.global_init, missing);
    resolve(library, "curl_global_cleanup", api.global_cleanup, missing);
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
    if (!missing.empty()) {
        dlclose(library);
        return std::unexpected(fmt::format("{} has no {}", CURL_SONAME, missing));
    }
    if (const CURLcode status = api.global_init(CURL_GLOBAL_DEFAULT); status != CURLE_OK) {
        // Copied into a string before dlclose, since the text lies inside the library being
        // unloaded.
        std::string text = api.easy_strerror(status);
        dlclose(library);
        return std::unexpected(std::move(text));
    }
    // Set last, so a failed attempt leaves it null and the next acquire_curl starts afresh.
    state.library = library;
    return {};
}

void release_curl() {
    Loaded& state = loaded();
    std::lock_guard lock(state.mutex);
    // With two leases, the first release takes the count to 1 and returns; the second reaches 0
    // and unloads. The mutex stays held throughout, so a concurrent acquire waits and then loads
    // again.
    if (--state.leases > 0 || state.kept || !state.library) return;
    state.api.global_cleanup();
    dlclose(state.library);
    state.library = nullptr;
}

}  // namespace

CurlLease& CurlLease::operator=(CurlLease&& other) noexcept {
    if (this != &other) {
        if (held_) release_curl();
        held_ = other.held_;
        other.held_ = false;
    }
    return *this;
}

CurlLease::~CurlLease() {
    if (held_) release_curl();
}

std::expected<CurlLease, std::string> acquire_curl() {
    Loaded& state = loaded();
    std::lock_guard lock(state.mutex);
    if (!state.library) {
        if (auto opened = open_curl(state); !opened) return std::unexpected(opened.error());
    }
    ++state.leases;
    CurlLease lease;
    lease.held_ = true;
    // Moving into the result clears held_ in the local lease. That matters: its destructor runs
    // with the mutex still locked, and a release there would lock it again.
    return lease;
}

const CurlLibrary& curl() {
    Loaded& state = loaded();
    // Read without the mutex: while the caller holds a lease, nothing changes library or api.
    if (!state.library) std::abort();
    return state.api;
}

bool curl_loaded() {
    Loaded& state = loaded();
    std::lock_guard lock(state.mutex);
    return state.library != nullptr;
}

void keep_curl_loaded() {
    Loaded& state = loaded();
    std::lock_guard lock(state.mutex);
    // Never cleared again. Later releases still count down but skip the unload, and later leases
    // reuse the loaded copy.
    state.kept = true;
}

}  // namespace halvoran::updater_download
