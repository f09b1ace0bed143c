// The async runtime: a task pool for asynchronous commands and a separate blocking pool for
// child processes, HTTP and file scans, so a task waiting on blocking work cannot starve the
// task pool. Both pools live for the whole process.
#pragma once

#include <functional>
#include <future>
#include <type_traits>

namespace halvoran::core {

// Runs `fn` on the task pool. The body is wrapped: an exception reaches the panic path.
void spawn_task(std::function<void()> fn, const char* what = "task");

// Runs `fn` on the blocking pool.
void spawn_blocking(std::function<void()> fn, const char* what = "blocking");

// Runs `fn` on the blocking pool and waits for its result; call from a task, not the main thread.
template <typename F>
auto run_blocking(F&& fn) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto result = task->get_future();
    spawn_blocking([task] { (*task)(); });
    return result.get();
}

// Reports an exception that escaped a thread or task body; set by the log once it is open.
using PanicReporter = void (*)(const char* where, const char* what);
void set_panic_reporter(PanicReporter reporter);
void report_panic(const char* where, const char* what);

}  // namespace halvoran::core
