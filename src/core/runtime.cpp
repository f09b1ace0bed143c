#include "core/runtime.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <algorithm>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace halvoran::core {
namespace {

std::atomic<PanicReporter> g_reporter{nullptr};

// Idle blocking threads beyond the first few end after this long without work.
constexpr std::chrono::seconds BLOCKING_IDLE_EXIT{30};
constexpr size_t BLOCKING_THREADS_KEPT = 2;

void run_guarded(const std::function<void()>& fn, const char* what) {
    try {
        fn();
    } catch (const std::exception& e) {
        report_panic(what, e.what());
    } catch (...) {
        report_panic(what, "unknown exception");
    }
}

// Created once, never destroyed: a detached task that runs during exit must not find it gone.
// Its bodies never block (blocking work has its own pool), so a few threads keep every command
// quick; more would only cost their stacks and malloc arenas.
asio::thread_pool& task_pool() {
    static auto* pool =
        new asio::thread_pool(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
    return *pool;
}

// A pool without a fixed size: a job goes to an idle thread when there is one and to a new
// thread otherwise, so a job never queues behind blocked ones. Threads beyond the first few end
// when they have been idle for a while. An idle thread costs a little memory; a stuck queue would
// cost every command behind it.
class BlockingPool {
  public:
    void post(std::function<void()> fn, const char* what) {
        std::unique_lock lock(mutex_);
        jobs_.push_back(Job{std::move(fn), what});
        // Each idle thread takes one job; a job beyond the idle ones gets a thread of its own.
        if (idle_ >= jobs_.size()) {
            wake_.notify_one();
            return;
        }
        try {
            std::thread([this] { work(); }).detach();
            ++threads_;
        } catch (const std::system_error& e) {
            // The job stays queued for the next thread that frees up.
            lock.unlock();
            report_panic("blocking pool", e.what());
        }
    }

  private:
    struct Job {
        std::function<void()> fn;
        const char* what;
    };

    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            const auto has_job = [this] { return !jobs_.empty(); };
            // A thread that would stay anyway sleeps until there is work; only one that may end
            // looks at the clock.
            bool got = true;
            if (threads_ > BLOCKING_THREADS_KEPT) {
                got = wake_.wait_for(lock, BLOCKING_IDLE_EXIT, has_job);
            } else {
                wake_.wait(lock, has_job);
            }
            --idle_;
            if (!got) {
                if (threads_ > BLOCKING_THREADS_KEPT) {
                    --threads_;
                    return;
                }
                continue;
            }
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            run_guarded(job.fn, job.what);
            job.fn = nullptr;  // release what the job captured before sleeping again
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    size_t threads_ = 0;
    size_t idle_ = 0;
};

BlockingPool& blocking_pool() {
    static auto* pool = new BlockingPool();
    return *pool;
}

}  // namespace

void start_runtime() {
    try {
        std::thread([] {
            (void)task_pool();
            // One blocking thread, which stays, for the first blocking work of the start (the
            // window's font lookup, the update check).
            blocking_pool().post([] {}, "runtime start");
        }).detach();
    } catch (const std::system_error& e) {
        // The first command makes the pools instead.
        report_panic("runtime start", e.what());
    }
}

void spawn_task(std::function<void()> fn, const char* what) {
    asio::post(task_pool(), [fn = std::move(fn), what] { run_guarded(fn, what); });
}

void spawn_blocking(std::function<void()> fn, const char* what) {
    blocking_pool().post(std::move(fn), what);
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
