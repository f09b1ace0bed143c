// The reader of "status --local --json" output, which tells the shell where the user's state
// lives: any standard output gives a directory the shell may use, or an error.
#include <cstddef>
#include <cstdint>

#include "cli/state_directory.h"
#include "core/log_scrub.h"
#include "fuzz_support.h"

using namespace halvoran;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto output = fuzz::as_text(data, size);
    const auto directory = cli::read_state_directory(output);
    if (!directory) {
        FUZZ_CHECK(!directory.error().empty());
        return 0;
    }
    FUZZ_CHECK(cli::is_usable_state_directory(*directory));
    FUZZ_CHECK(directory->starts_with('/'));
    FUZZ_CHECK(directory->size() <= cli::STATE_DIRECTORY_MAX_BYTES);
    FUZZ_CHECK(core::is_valid_utf8(*directory));
    FUZZ_CHECK(directory->find('\0') == std::string::npos);
    FUZZ_CHECK(directory->find('\n') == std::string::npos);
    return 0;
}
