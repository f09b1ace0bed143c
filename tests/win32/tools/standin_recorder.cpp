// Stands in for a program the shell starts (the page opener, cmd, an installer, the elevated
// copy): appends one JSON line to the file named by HALVORAN_STANDIN_RECORD with the path it
// runs from, its raw command line and its arguments as the C runtime split them, then exits
// with HALVORAN_STANDIN_EXIT (0 when unset). As the elevated copy ("--elevated-run", a port, a
// token, ...) it also sends the token, a line feed and its arguments as JSON to 127.0.0.1:port,
// as the real worker would send its reply.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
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

void send_reply(const std::string& port, const std::string& token, const std::string& text) {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(std::stoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string message = token + "\n" + text;
        ::send(s, message.data(), static_cast<int>(message.size()), 0);
        ::shutdown(s, SD_SEND);
    }
    ::closesocket(s);
    ::WSACleanup();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const nlohmann::json args = arguments(argc, argv);
    record_invocation(args);
    if (args.size() >= 2 && args[0] == "--elevated-run")
        send_reply(args[1].get<std::string>(), args.size() >= 3 ? args[2].get<std::string>() : "",
                   args.dump());
    const std::wstring code = environment(L"HALVORAN_STANDIN_EXIT");
    return code.empty() ? 0 : std::stoi(from_wide(code));
}
