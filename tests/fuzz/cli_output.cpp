// The command-line program's output bytes on their way to the web UI: the lossy UTF-8 decoding
// and the run record that carries them. The input is the exit code's selector byte, then the
// standard output and standard error separated by the first NUL byte.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/allow_list.h"
#include "cli/cli_runs.h"
#include "core/log_scrub.h"
#include "fuzz_support.h"
#include "platform/child_process.h"
#include "services/result_records.h"

using namespace halvoran;

namespace {

void check_decoding(std::string_view bytes) {
    const std::string decoded = platform::decode_utf8_lossy(bytes);
    // The three UTF-8 readers of the code base must agree on what valid UTF-8 is.
    const bool valid = core::is_valid_utf8(bytes);
    FUZZ_CHECK(core::is_valid_utf8(decoded));
    FUZZ_CHECK(valid == (decoded == bytes));
    FUZZ_CHECK(platform::decode_utf8_lossy(decoded) == decoded);
    // The allow-list's rule for free text reads UTF-8 the same way.
    if (cli::is_text_argument(bytes, bytes.size())) FUZZ_CHECK(valid);
    // Every replacement stands for at least one byte.
    FUZZ_CHECK(decoded.size() <= bytes.size() * 3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    const auto rest = fuzz::as_text(data + 1, size - 1);
    const auto nul = rest.find('\0');
    const auto out = rest.substr(0, nul);
    const auto err = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    check_decoding(out);
    check_decoding(err);

    platform::ChildOutput child;
    if (selector & 1) {
        child.exit.signal = selector >> 1;
    } else {
        child.exit.code = static_cast<int32_t>(selector) - 128;
    }
    child.stdout_bytes = std::string(out);
    child.stderr_bytes = std::string(err);
    const cli::CliOutcome outcome = cli::outcome_from(child);
    FUZZ_CHECK(outcome.code == child.exit.code);
    FUZZ_CHECK(outcome.stdout_text == platform::decode_utf8_lossy(out));
    FUZZ_CHECK(outcome.stderr_text == platform::decode_utf8_lossy(err));

    // The record the web UI reads: always one JSON object with its three keys, whatever bytes
    // the program printed.
    const core::CliRunResult record{child.exit.code, std::string(out), std::string(err)};
    const std::string text = record.to_json();
    FUZZ_CHECK(core::is_valid_utf8(text));
    const auto reread = nlohmann::json::parse(text, nullptr, false);
    FUZZ_CHECK(reread.is_object() && reread.size() == 3);
    FUZZ_CHECK(reread["stdout"] == outcome.stdout_text);
    FUZZ_CHECK(reread["stderr"] == outcome.stderr_text);
    if (child.exit.code) {
        FUZZ_CHECK(reread["code"] == *child.exit.code);
    } else {
        FUZZ_CHECK(reread["code"].is_null());
    }
    return 0;
}
