// The reader of the command-line program's boot-service status ("autostart status --json"):
// any output gives a record or an error text, never a crash.
#include <cstddef>
#include <cstdint>

#include "cli/boot_service.h"
#include "fuzz_support.h"

using namespace halvoran;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto output = fuzz::as_text(data, size);
    const auto state = cli::read_autostart_state(output);
    if (!state) {
        FUZZ_CHECK(!state.error().empty());
        return 0;
    }
    (void)state->to_json();
    return 0;
}
