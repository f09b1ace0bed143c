// The allow-list over any argument vector the web UI could send (the input split on NUL bytes),
// and its value-class readers over each element against plain reference readings.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "cli/allow_list.h"
#include "cli/cli_runs.h"
#include "cli/state_directory.h"
#include "core/log_scrub.h"
#include "fuzz_support.h"

using namespace halvoran;

namespace {

constexpr size_t MAX_ARGS = 32;

bool has_control_byte(std::string_view text) {
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x1F || b == 0x7F) return true;
    }
    return false;
}

// "+"? digits+, by the standard library's reader.
void check_unsigned(std::string_view text, uint64_t max_value) {
    uint64_t value = 0;
    const bool accepted = cli::parse_unsigned(text, max_value, value);
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    uint64_t reference = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), reference);
    const bool reference_accepts = !digits.empty() && !digits.starts_with('+') &&
                                   !digits.starts_with('-') && error == std::errc() &&
                                   end == digits.data() + digits.size() && reference <= max_value;
    FUZZ_CHECK(accepted == reference_accepts);
    if (accepted) FUZZ_CHECK(value == reference);
}

void check_element(std::string_view arg) {
    const bool text = cli::is_text_argument(arg, 1024);
    if (text) {
        FUZZ_CHECK(core::is_valid_utf8(arg));
        FUZZ_CHECK(!has_control_byte(arg));
        FUZZ_CHECK(!arg.empty() && arg.front() != '-');
    }
    if (cli::is_name_token(arg, 128)) FUZZ_CHECK(text);
    if (cli::is_local_share_target(arg)) FUZZ_CHECK(text);
    if (cli::is_usable_state_directory(arg)) FUZZ_CHECK(arg.starts_with('/') && core::is_valid_utf8(arg));
    check_unsigned(arg, std::numeric_limits<uint16_t>::max());
    check_unsigned(arg, std::numeric_limits<uint32_t>::max());
    check_unsigned(arg, std::numeric_limits<uint64_t>::max());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto args = fuzz::split_on_nul(fuzz::as_text(data, size));
    if (args.size() > MAX_ARGS) return -1;
    for (const auto& arg : args) check_element(arg);

    const auto checked = cli::check_cli_allow_list(args);
    if (!checked) {
        FUZZ_CHECK(checked.error().starts_with("renderer is not allowed to run `"));
        return 0;
    }
    // An accepted vector is accepted again, and every element of it is a text the program can
    // take on its command line: valid UTF-8 without control characters.
    FUZZ_CHECK(cli::check_cli_allow_list(args).has_value());
    FUZZ_CHECK(!args.empty());
    for (const auto& arg : args) {
        FUZZ_CHECK(!arg.empty());
        FUZZ_CHECK(core::is_valid_utf8(arg));
        FUZZ_CHECK(!has_control_byte(arg));
    }
    (void)cli::is_quiet_run(args);

    // The state directory is added to the one vector that takes it, as "--state" and its value
    // at the end, and every other vector is left as it is.
    auto with_state = args;
    bool queried = false;
    const auto attached = cli::attach_state_directory(with_state, [&] {
        queried = true;
        return std::expected<std::string, std::string>("/run/state");
    });
    FUZZ_CHECK(attached.has_value());
    if (queried) {
        FUZZ_CHECK(with_state.size() == args.size() + 2);
        FUZZ_CHECK(with_state[args.size()] == "--state" && with_state.back() == "/run/state");
    } else {
        FUZZ_CHECK(with_state == args);
    }
    return 0;
}
