#include "core/runtime.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <thread>

namespace halvoran::core {
namespace {

std::atomic<PanicReporter> g_reporter{nullptr};

// Created once, never destroyed: a detached task that runs during exit must not find it gone.
asio::thread_pool& task_pool() {
    static auto* pool =
        new asio::thread_pool(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
    return *pool;
}

asio::thread_pool& blocking_pool() {
    static auto* pool = new asio::thread_pool(16);
    return *pool;
}

void run_guarded(const std::function<void()>& fn, const char* what) {
    try {
        fn();
    } catch (const std::exception& e) {
        report_panic(what, e.what());
    } catch (...) {
        report_panic(what, "unknown exception");
    }
}

}  // namespace

void spawn_task(std::function<void()> fn, const char* what) {
    asio::post(task_pool(), [fn = std::move(fn), what] { run_guarded(fn, what); });
}

void spawn_blocking(std::function<void()> fn, const char* what) {
    asio::post(blocking_pool(), [fn = std::move(fn), what] { run_guarded(fn, what); });
}

void set_panic_reporter(PanicReporter reporter) { g_reporter.store(reporter); }

void report_panic(const char* where, const char* what) {
    if (auto reporter = g_reporter.load()) {
        reporter(where, what);
    } else {
        std::fprintf(stderr, "panic in %s: %s\n", where, what);
    }
}

}  // namespace halvoran::core
