// The Windows hand-overs: a web page through rundll32's URL handler (the user's default
// browser), a terminal through Windows Terminal ("wt"), or, where that is missing, through cmd's
// "start" with an empty window title. Every program is named by its absolute path.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "platform/handover.h"

namespace halvoran::platform::win32 {

// "url.dll,FileProtocolHandler" and the address: rundll32's arguments for opening a page.
std::vector<std::string> page_opener_arguments(const std::string& uri);

// Windows Terminal's app alias in the user's WindowsApps folder, where the Store puts it.
std::expected<std::filesystem::path, std::string> windows_terminal_program();

// cmd's arguments for the fallback: "/D", "/C", "start", the empty title, then `command`.
// Fails for a command that cmd would read differently from what it says: its "%" expands
// variables even inside quotes, so such a text cannot be passed through it unchanged.
std::expected<std::vector<std::string>, std::string> cmd_start_arguments(
    const std::vector<std::string>& command);

// What opening a terminal needs from the machine; tests give their own starter.
struct TerminalPrograms {
    std::function<std::expected<std::filesystem::path, std::string>()> terminal = windows_terminal_program;
    std::function<std::expected<std::filesystem::path, std::string>()> cmd;
    // Starts the program and leaves it running.
    std::function<std::expected<void, std::string>(const ChildSpec&)> start;
};

// "wt" with `command`; when it cannot be started, "cmd" with the fallback arguments. The error
// of "wt" is dropped; the one of "cmd" is the answer.
std::expected<void, std::string> open_terminal_with(const TerminalPrograms& programs,
                                                    const std::vector<std::string>& command);

HandoverBackend win32_handover_backend();

}  // namespace halvoran::platform::win32
