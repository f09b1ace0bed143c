/*
 * Runs a function on a new thread with a chosen stack size and blocks until it returns. The error
 * tells only of a failed start; the body has to hand back its own results.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <cstring>

namespace halvoran::platform {
namespace {

struct ThreadStart {
    std::string name;
    std::function<void()> body;
};

void* thread_entry(void* data) {
    auto* start = static_cast<ThreadStart*>(data);
    // Linux refuses a name over 15 bytes outright, so a longer one is cut rather than lost.
    pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
    start->body();
    return nullptr;
}

}  // namespace

std::expected<void, std::string> run_thread_with_stack(const std::string& name, size_t stack_bytes,
                                                       std::function<void()> body) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(std::strerror(rc));
    if (int rc = pthread_attr_setstacksize(&attr, stack_bytes); rc != 0) {
        pthread_attr_destroy(&attr);
        return std::unexpected(std::strerror(rc));
    }
    // Lives in this stack frame; the join below keeps it valid for as long as the thread uses it.
    ThreadStart start{name, std::move(body)};
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, thread_entry, &start);
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(std::strerror(rc));
    pthread_join(thread, nullptr);
    return {};
}

}  // namespace halvoran::platform
