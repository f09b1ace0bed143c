// Stands in for powershell.exe at its absolute path below the Windows folder. It records its
// start like standin_recorder (HALVORAN_STANDIN_RECORD), then does what the elevation script
// asks of the real one: reads "-Command" and the script, takes the -FilePath literal and the
// -ArgumentList literals back out of it as PowerShell would, joins the arguments with spaces as
// Start-Process does, starts the program with that command line, waits, and exits with its
// code. HALVORAN_STANDIN_POWERSHELL="decline" acts as a declined consent prompt (exit 194);
// "cancel-text" prints PowerShell's cancellation message and exits with 1. A script it cannot
// read is reported on standard error with exit code 90.
#include <windows.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "invocation_record.h"
#include "platform/win32/wide_text.h"

namespace {

using halvoran::platform::win32::from_wide;
using halvoran::standin::arguments;
using halvoran::standin::environment;
using halvoran::standin::record_invocation;

constexpr int UNREADABLE_SCRIPT = 90;

// PowerShell takes the ASCII apostrophe and U+2018 to U+201B alike as single quotes.
bool is_single_quote(wchar_t c) { return c == L'\'' || (c >= 0x2018 && c <= 0x201B); }

// A single-quoted literal at `at`: two quotes in a row stand for the first of them.
std::optional<std::wstring> read_literal(const std::wstring& script, size_t& at) {
    if (at >= script.size() || !is_single_quote(script[at])) return std::nullopt;
    ++at;
    std::wstring text;
    while (at < script.size()) {
        const wchar_t c = script[at];
        if (is_single_quote(c)) {
            if (at + 1 < script.size() && is_single_quote(script[at + 1])) {
                text.push_back(c);
                at += 2;
                continue;
            }
            ++at;
            return text;
        }
        text.push_back(c);
        ++at;
    }
    return std::nullopt;
}

bool expect(const std::wstring& script, size_t& at, std::wstring_view text) {
    if (script.compare(at, text.size(), text) != 0) return false;
    at += text.size();
    return true;
}

int unreadable(const char* why) {
    std::fprintf(stderr, "standin powershell: %s\n", why);
    return UNREADABLE_SCRIPT;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    record_invocation(arguments(argc, argv));
    const std::wstring mode = environment(L"HALVORAN_STANDIN_POWERSHELL");
    if (mode == L"decline") return 194;
    if (mode == L"cancel-text") {
        std::fprintf(stderr, "Start-Process : This command cannot be run due to the error: The "
                             "operation was canceled by the user.\n");
        return 1;
    }

    if (argc != 5 || std::wstring_view(argv[3]) != L"-Command") return unreadable("not -Command and one script");
    const std::wstring script = argv[4];
    size_t at = script.find(L"-FilePath ");
    if (at == std::wstring::npos) return unreadable("no -FilePath");
    at += 10;
    auto program = read_literal(script, at);
    if (!program) return unreadable("no program literal");
    if (!expect(script, at, L" -ArgumentList ")) return unreadable("no -ArgumentList");
    std::vector<std::wstring> arguments;
    for (;;) {
        auto argument = read_literal(script, at);
        if (!argument) return unreadable("bad argument literal");
        arguments.push_back(std::move(*argument));
        if (!expect(script, at, L",")) break;
    }
    if (!expect(script, at, L" -Verb RunAs ")) return unreadable("no -Verb RunAs");

    // Start-Process joins the array with single spaces; the shell starts the program with that
    // as its parameters after its own quoted path.
    std::wstring command_line = L"\"" + *program + L"\"";
    for (const auto& argument : arguments) command_line += L" " + argument;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(program->c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          nullptr, &startup, &process)) {
        std::fprintf(stderr, "Start-Process : cannot start the program (error %lu)\n", ::GetLastError());
        return 1;
    }
    ::CloseHandle(process.hThread);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 1;
    ::GetExitCodeProcess(process.hProcess, &code);
    ::CloseHandle(process.hProcess);
    return static_cast<int>(code);
}
