// The async runtime: a task pool for asynchronous commands and a separate blocking pool for
// child processes, HTTP and file scans. Blocking work never holds a task thread: a command whose
// body blocks runs on the blocking pool and answers from there, and the blocking pool starts a
// thread whenever no idle one is free, so any number of hung runs leaves every other command as
// quick as before. Both pools live for the whole process.
#pragma once

#include <functional>

namespace halvoran::core {

// Makes both pools on a short thread of its own and returns at once, so that neither the
// calling (main) thread nor the page's first command waits for their threads. Called by the
// set-up; without it the first use makes them.
void start_runtime();

// Runs `fn` on the task pool. The body is wrapped: an exception reaches the panic path.
void spawn_task(std::function<void()> fn, const char* what = "task");

// Runs `fn` on the blocking pool, on an idle thread or on a new one: it never waits behind
// other blocking work. The body is wrapped like a task's.
void spawn_blocking(std::function<void()> fn, const char* what = "blocking");

// Reports an exception that escaped a thread or task body; set by the log once it is open.
using PanicReporter = void (*)(const char* where, const char* what);
void set_panic_reporter(PanicReporter reporter);
void report_panic(const char* where, const char* what);

}  // namespace halvoran::core
