// Stands in for the command-line program beside the shell, for the one run the set-up makes:
// "status --local --json" prints a status envelope whose state directory is
// HALVORAN_STANDIN_STATE_DIR and exits 0; any other arguments exit 2.
#include <windows.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "invocation_record.h"
#include "platform/win32/wide_text.h"

int wmain(int argc, wchar_t** argv) {
    using halvoran::platform::win32::from_wide;
    if (argc != 4 || std::wstring(argv[1]) != L"status" || std::wstring(argv[2]) != L"--local" ||
        std::wstring(argv[3]) != L"--json") {
        return 2;
    }
    nlohmann::json envelope;
    envelope["schema"] = "halvoran.cli.status/v1";
    envelope["data"]["state_dir"] =
        from_wide(halvoran::standin::environment(L"HALVORAN_STANDIN_STATE_DIR"));
    const std::string text = envelope.dump();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}
