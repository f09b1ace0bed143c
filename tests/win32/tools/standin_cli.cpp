// Stands in for the command-line program beside the shell. It records its start like
// standin_recorder (HALVORAN_STANDIN_RECORD). "status --local --json", the run the set-up makes,
// prints a status envelope whose state directory is HALVORAN_STANDIN_STATE_DIR and exits 0; any
// other arguments print an envelope that holds them ({"schema":"halvoran.cli.standin/v1",
// "data":{"args":[…]}}) and exit with HALVORAN_STANDIN_EXIT (0 when unset).
#include <windows.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "invocation_record.h"
#include "platform/win32/wide_text.h"

int wmain(int argc, wchar_t** argv) {
    using halvoran::platform::win32::from_wide;
    using halvoran::standin::environment;
    const nlohmann::json args = halvoran::standin::arguments(argc, argv);
    halvoran::standin::record_invocation(args);
    nlohmann::json envelope;
    int code = 0;
    if (args == nlohmann::json{"status", "--local", "--json"}) {
        envelope["schema"] = "halvoran.cli.status/v1";
        envelope["data"]["state_dir"] = from_wide(environment(L"HALVORAN_STANDIN_STATE_DIR"));
    } else {
        envelope["schema"] = "halvoran.cli.standin/v1";
        envelope["data"]["args"] = args;
        const std::wstring exit = environment(L"HALVORAN_STANDIN_EXIT");
        code = exit.empty() ? 0 : std::stoi(from_wide(exit));
    }
    const std::string text = envelope.dump();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return code;
}
