#include "platform/win32/handover.h"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>

#include <fmt/format.h>

#include "platform/win32/registry.h"
#include "platform/win32/system_programs.h"
#include "platform/win32/wide_text.h"

namespace halvoran::platform::win32 {

namespace {

constexpr std::string_view PAGE_OPENER_ENTRY = "url.dll,FileProtocolHandler";
// Characters that cmd acts on in the text after "/C": "%" expands variables even inside
// quotes, a double quote changes what is quoted, and the others are operators wherever cmd
// sees them outside quotes (the runner quotes only texts with blanks).
constexpr std::string_view CMD_SPECIAL_CHARACTERS = "%\"&|<>^";

// The address must be a web page: the URL handler runs files and programs just as readily.
bool is_web_address(std::string_view uri) {
    auto starts_with_nocase = [&](std::string_view prefix) {
        if (uri.size() < prefix.size()) return false;
        for (size_t i = 0; i < prefix.size(); ++i) {
            char c = uri[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != prefix[i]) return false;
        }
        return true;
    };
    return starts_with_nocase("https://") || starts_with_nocase("http://");
}

std::expected<void, std::string> open_page(const std::string& uri) {
    if (!is_web_address(uri)) return std::unexpected(fmt::format("not a web address: {}", uri));
    auto program = rundll32_program();
    if (!program) return std::unexpected(program.error());
    ChildSpec spec;
    spec.program = *program;
    spec.args = page_opener_arguments(uri);
    // Its streams lead nowhere; the reaper thread of spawn_detached waits for it and releases it.
    auto started = spawn_detached(spec);
    if (!started) return std::unexpected(started.error());
    return {};
}

std::expected<void, std::string> start_and_leave(const ChildSpec& spec) {
    auto pid = start_child(spec);
    if (!pid) return std::unexpected(pid.error());
    release_child(*pid);
    return {};
}

}  // namespace

std::vector<std::string> page_opener_arguments(const std::string& uri) {
    return {std::string(PAGE_OPENER_ENTRY), uri};
}

std::expected<std::filesystem::path, std::string> windows_terminal_program() {
    wchar_t* folder = nullptr;
    const HRESULT result = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &folder);
    std::filesystem::path path;
    if (SUCCEEDED(result) && folder != nullptr) path = folder;
    if (folder != nullptr) ::CoTaskMemFree(folder);
    if (FAILED(result)) return std::unexpected(system_error_text(static_cast<unsigned long>(result)));
    return path / L"Microsoft" / L"WindowsApps" / L"wt.exe";
}

std::expected<std::vector<std::string>, std::string> cmd_start_arguments(
    const std::vector<std::string>& command) {
    for (const auto& argument : command) {
        const bool control = std::any_of(argument.begin(), argument.end(),
                                         [](char c) { return static_cast<unsigned char>(c) < 0x20; });
        if (control || argument.find_first_of(CMD_SPECIAL_CHARACTERS) != std::string::npos)
            return std::unexpected(fmt::format("cmd cannot pass this unchanged: {}", argument));
    }
    std::vector<std::string> args{"/D", "/C", "start", ""};
    args.insert(args.end(), command.begin(), command.end());
    return args;
}

std::expected<void, std::string> open_terminal_with(const TerminalPrograms& programs,
                                                    const std::vector<std::string>& command) {
    if (auto terminal = programs.terminal(); terminal) {
        ChildSpec spec;
        spec.program = *terminal;
        spec.args = command;
        // Windows Terminal is missing (or would not start): cmd's own console takes over.
        if (programs.start(spec)) return {};
    }
    auto cmd = programs.cmd();
    if (!cmd) return std::unexpected(cmd.error());
    auto args = cmd_start_arguments(command);
    if (!args) return std::unexpected(args.error());
    ChildSpec spec;
    spec.program = *cmd;
    spec.args = std::move(*args);
    return programs.start(spec);
}

HandoverBackend win32_handover_backend() {
    HandoverBackend backend;
    backend.open_uri = open_page;
    backend.open_terminal = [](const std::vector<std::string>& command) {
        TerminalPrograms programs;
        programs.cmd = cmd_program;
        programs.start = start_and_leave;
        return open_terminal_with(programs, command);
    };
    return backend;
}

}  // namespace halvoran::platform::win32
