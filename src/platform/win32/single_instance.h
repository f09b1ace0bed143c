// One shell per logon session: a named mutex in the session's namespace ("Local\"), owned by the
// main thread of the running shell, and a message-only window under a known class and name that
// receives the argument list and working directory of every later start (WM_COPYDATA), from a
// process of any integrity level. Every process of the user, at any integrity level, may open
// the name whole; a start that may not (the name of an elevated shell of an earlier version)
// opens it only to wait on it, and hands over through the door all the same.
//
//   SingleInstance instance(name);
//   if (auto forwarded = instance.claim_or_forward(args, cwd); forwarded) return 0;  // second
//   instance.listen([](ForwardedStart start) { ... });                  // the running shell
#pragma once

#include <windows.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/unique_handle.h"

namespace halvoran::platform::win32 {

// What one start hands to the running shell.
struct ForwardedStart {
    std::vector<std::string> args;  // the program path first
    std::string cwd;
    bool operator==(const ForwardedStart&) const = default;
};

// The WM_COPYDATA payload: the working directory, then each argument, each as UTF-16 followed by
// one NUL unit. Decoding refuses a payload that does not end with a NUL or holds no directory.
std::wstring encode_forwarded_start(const ForwardedStart& start);
std::optional<ForwardedStart> decode_forwarded_start(std::wstring_view payload);

// The class of the running shell's door, a message-only window named instance_window_name().
inline constexpr wchar_t INSTANCE_DOOR_CLASS[] = L"HalvoranSingleInstance";

// The session-local names derived from the application identifier.
std::wstring instance_mutex_name(std::string_view identifier);
std::wstring instance_window_name(std::string_view identifier);

enum class InstanceRole : uint8_t {
    primary,    // this process holds the name: it is the running shell
    forwarded,  // a running shell took this start's arguments
};

class SingleInstance {
  public:
    explicit SingleInstance(std::string identifier);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Main thread. Takes the name, or hands `start` to the shell that holds it. A shell that ends
    // during the hand-over leaves the name free, and this start then takes it. An error when the
    // name can be neither taken nor handed over within `patience`, which outlasts the longest
    // time the running shell's loop is busy: its set-up waits up to 10 s for the command-line
    // program's status before the loop takes messages again.
    std::expected<InstanceRole, std::string> claim_or_forward(
        const ForwardedStart& start, std::chrono::milliseconds patience = std::chrono::seconds(30));

    // Main thread, primary only: opens the door for later starts. `on_start` runs on this thread,
    // from the message loop, once per forwarded start.
    std::expected<void, std::string> listen(std::function<void(ForwardedStart)> on_start);

    // Main thread: closes the door and keeps the name. A shell that is ending (or restarting, or
    // handing over to an installer) calls it first: a start from then on waits for the name
    // instead of being handed to a process that will not act on it, and becomes the shell once
    // this one has ended.
    void close_door();
    // Main thread, after close_door: opens the door again for the same `on_start` (the hand-over
    // that closed it did not happen).
    bool reopen_door();
    // Main thread: closes the door and gives the name up, for good: once the shell has really
    // ended, never while it may still run.
    void give_up();

  private:
    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    bool wait_to_own(DWORD milliseconds);
    std::expected<void, std::string> open_name();

    std::string identifier_;
    UniqueHandle mutex_;
    bool owned_ = false;
    HWND window_ = nullptr;
    std::function<void(ForwardedStart)> on_start_;
};

// The data tag of a forwarded start in COPYDATASTRUCT::dwData.
inline constexpr ULONG_PTR FORWARDED_START_TAG = 0x48564c31;  // "HVL1"

// Hands `start` to the window of a running shell; false when none took it within `timeout`.
bool send_forwarded_start(HWND receiver, const ForwardedStart& start,
                          std::chrono::milliseconds timeout);

}  // namespace halvoran::platform::win32
