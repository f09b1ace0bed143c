#include "platform/win32/single_instance.h"

#include <sddl.h>

#include <memory>
#include <vector>

#include "platform/event_loop.h"
#include "platform/win32/wide_text.h"
#include "platform/win32/window_owner.h"

namespace halvoran::platform::win32 {
namespace {

// How long one hand-over may take the running shell to accept; it only copies and posts.
constexpr auto SEND_TIMEOUT = std::chrono::seconds(5);
// Between two looks for the running shell's door while it is still starting up (or ending).
constexpr DWORD RETRY_WAIT_MS = 50;

struct LocalFreer {
    void operator()(void* memory) const { LocalFree(memory); }
};
using LocalSecurityDescriptor = std::unique_ptr<void, LocalFreer>;

// This process's account as a SID string ("S-1-5-21-…").
std::expected<std::wstring, std::string> own_account_sid() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw))
        return std::unexpected(last_error_text());
    UniqueHandle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, user.data(), size, &size))
        return std::unexpected(last_error_text());
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text))
        return std::unexpected(last_error_text());
    std::wstring sid(text);
    LocalFree(text);
    return sid;
}

// The name's rights: this account may do anything with it, and its label is low, so that only
// writes from below low are refused. Without them the name takes the default rights of the
// process that makes it, and those of an elevated process (an installer's) leave the user's own
// starts only waiting on it, those of a low-integrity one leave them nothing. None when they
// cannot be made: the name then has the default rights.
LocalSecurityDescriptor instance_name_security() {
    auto sid = own_account_sid();
    if (!sid) return nullptr;
    const std::wstring sddl = L"D:P(A;;GA;;;" + *sid + L")S:(ML;;NW;;;LW)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr))
        return nullptr;
    return LocalSecurityDescriptor(descriptor);
}

}  // namespace

std::wstring encode_forwarded_start(const ForwardedStart& start) {
    std::wstring payload = to_wide(start.cwd);
    payload.push_back(L'\0');
    for (const auto& arg : start.args) {
        payload += to_wide(arg);
        payload.push_back(L'\0');
    }
    return payload;
}

std::optional<ForwardedStart> decode_forwarded_start(std::wstring_view payload) {
    if (payload.empty() || payload.back() != L'\0') return std::nullopt;
    ForwardedStart start;
    bool first = true;
    size_t begin = 0;
    while (begin < payload.size()) {
        const size_t end = payload.find(L'\0', begin);
        auto text = from_wide(payload.substr(begin, end - begin));
        if (first) {
            start.cwd = std::move(text);
            first = false;
        } else {
            start.args.push_back(std::move(text));
        }
        begin = end + 1;
    }
    return start;
}

std::wstring instance_mutex_name(std::string_view identifier) {
    // "Local\": the namespace of this logon session, so each user's session has its own shell.
    return L"Local\\" + to_wide(identifier) + L".instance";
}

std::wstring instance_window_name(std::string_view identifier) {
    return to_wide(identifier);
}

bool send_forwarded_start(HWND receiver, const ForwardedStart& start,
                          std::chrono::milliseconds timeout) {
    const auto payload = encode_forwarded_start(start);
    COPYDATASTRUCT data{};
    data.dwData = FORWARDED_START_TAG;
    data.cbData = static_cast<DWORD>(payload.size() * sizeof(wchar_t));
    data.lpData = const_cast<wchar_t*>(payload.data());
    DWORD_PTR accepted = 0;
    const LRESULT sent = SendMessageTimeoutW(
        receiver, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG | SMTO_BLOCK,
        static_cast<UINT>(timeout.count()), &accepted);
    return sent != 0 && accepted == TRUE;
}

SingleInstance::SingleInstance(std::string identifier) : identifier_(std::move(identifier)) {}

SingleInstance::~SingleInstance() {
    give_up();
}

bool SingleInstance::wait_to_own(DWORD milliseconds) {
    if (owned_) return true;
    // An abandoned mutex (its owner ended without letting go) is owned by the waiter all the same.
    const DWORD waited = WaitForSingleObject(mutex_.get(), milliseconds);
    owned_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    return owned_;
}

std::expected<void, std::string> SingleInstance::open_name() {
    const auto name = instance_mutex_name(identifier_);
    const auto security = instance_name_security();
    SECURITY_ATTRIBUTES attributes{sizeof attributes, security.get(), FALSE};
    mutex_.reset(CreateMutexW(security ? &attributes : nullptr, FALSE, name.c_str()));
    if (mutex_.valid()) return {};
    const DWORD error = GetLastError();
    // The name exists with rights that do not give this start all of it (one that an elevated
    // shell of an earlier version made, or anyone who denies this user access). Waiting on it,
    // and owning it once its holder has ended, takes only SYNCHRONIZE.
    mutex_.reset(OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()));
    if (mutex_.valid()) return {};
    return std::unexpected("cannot create the single-instance name: " + system_error_text(error));
}

std::expected<InstanceRole, std::string> SingleInstance::claim_or_forward(
    const ForwardedStart& start, std::chrono::milliseconds patience) {
    if (!mutex_.valid()) {
        if (auto opened = open_name(); !opened) return std::unexpected(opened.error());
    }
    const auto deadline = std::chrono::steady_clock::now() + patience;
    const auto window_name = instance_window_name(identifier_);
    for (;;) {
        if (wait_to_own(0)) return InstanceRole::primary;
        // The shell that holds the name opens its door right after taking it; until then, and
        // while it ends, there is no door or it refuses, and this start waits for the name.
        if (HWND door =
                FindWindowExW(HWND_MESSAGE, nullptr, INSTANCE_DOOR_CLASS, window_name.c_str())) {
            if (send_forwarded_start(door, start, SEND_TIMEOUT)) return InstanceRole::forwarded;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected("the running shell did not take this start's arguments");
        }
        if (wait_to_own(RETRY_WAIT_MS)) return InstanceRole::primary;
    }
}

std::expected<void, std::string> SingleInstance::listen(
    std::function<void(ForwardedStart)> on_start) {
    if (!owned_) return std::unexpected("this process does not hold the single-instance name");
    on_start_ = std::move(on_start);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &SingleInstance::window_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = INSTANCE_DOOR_CLASS;
    RegisterClassExW(&wc);
    window_ = CreateWindowExW(0, INSTANCE_DOOR_CLASS, instance_window_name(identifier_).c_str(), 0,
                              0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, this);
    if (window_ == nullptr) {
        return std::unexpected("cannot open the door for later starts: " + last_error_text());
    }
    // A shell of a higher integrity level than the start (one that an installer of an earlier
    // version started with its administrator rights) would not hear it: the system drops
    // messages from a process of a lower level unless the window takes them. The door takes the
    // hand-over message, and only it, from any level: what a start hands over is read strictly,
    // and it can only bring the window forward or end the shell. A system that filters nothing
    // may refuse the call, which changes nothing.
    ChangeWindowMessageFilterEx(window_, WM_COPYDATA, MSGFLT_ALLOW, nullptr);
    return {};
}

void SingleInstance::close_door() {
    if (window_ == nullptr) return;
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
    window_ = nullptr;
}

bool SingleInstance::reopen_door() {
    if (!owned_) return false;
    if (window_ != nullptr) return true;
    return listen(on_start_).has_value();
}

void SingleInstance::give_up() {
    close_door();
    if (owned_) {
        ReleaseMutex(mutex_.get());
        owned_ = false;
    }
    mutex_.reset();
}

LRESULT CALLBACK SingleInstance::window_proc(HWND window, UINT message, WPARAM wparam,
                                             LPARAM lparam) {
    auto* self = window_owner<SingleInstance>(window, message, lparam);
    if (message == WM_COPYDATA) {
        const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
        if (self == nullptr || !self->on_start_ || data == nullptr ||
            data->dwData != FORWARDED_START_TAG || data->cbData % sizeof(wchar_t) != 0) {
            return FALSE;
        }
        auto start = decode_forwarded_start(std::wstring_view(
            static_cast<const wchar_t*>(data->lpData), data->cbData / sizeof(wchar_t)));
        if (!start) return FALSE;
        // The sender waits for this answer: the start is acted on after it has been released.
        post_to_main([on_start = self->on_start_, start = std::move(*start)]() mutable {
            on_start(std::move(start));
        });
        return TRUE;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace halvoran::platform::win32
