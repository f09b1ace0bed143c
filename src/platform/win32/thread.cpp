#include "platform/thread.h"

#include <windows.h>

#include "platform/win32/unique_handle.h"
#include "platform/win32/wide_text.h"

namespace halvoran::platform {
namespace {

struct ThreadStart {
    std::string name;
    std::function<void()> body;
};

// Thread names are a Windows 10 addition; looked up so that an older system still runs the body.
void name_current_thread(const std::string& name) {
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set_description != nullptr)
        set_description(GetCurrentThread(), win32::to_wide(name).c_str());
}

DWORD WINAPI thread_entry(void* data) {
    auto* start = static_cast<ThreadStart*>(data);
    name_current_thread(start->name);
    start->body();
    return 0;
}

}  // namespace

std::expected<void, std::string> run_thread_with_stack(const std::string& name, size_t stack_bytes,
                                                       std::function<void()> body) {
    ThreadStart start{name, std::move(body)};
    // The size is the stack's reserved address space, which is what running out of stack
    // depends on; the system commits pages as the stack grows.
    win32::UniqueHandle thread(CreateThread(nullptr, stack_bytes, thread_entry, &start,
                                            STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    if (!thread.valid()) return std::unexpected(win32::last_error_text());
    WaitForSingleObject(thread.get(), INFINITE);
    return {};
}

}  // namespace halvoran::platform
