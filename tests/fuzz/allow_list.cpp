// The allow-list over any argument vector the web UI could send (the input split on NUL bytes),
// and its value-class readers over each element against plain reference readings, with the
// feedback form's checks, which read the page's texts by the same rules.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "cli/allow_list.h"
#include "cli/cli_runs.h"
#include "cli/feedback.h"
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

// The Unicode White_Space property, as the page trims text.
bool is_white_space(uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

// Valid UTF-8 made of white space alone (the empty text included).
bool is_blank_utf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        uint32_t cp = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
        if (!is_white_space(cp)) return false;
        i += length;
    }
    return true;
}

// The feedback form's two fields. They reach the shell as JSON texts, so always as UTF-8.
void check_feedback_fields(std::string_view text) {
    if (!core::is_valid_utf8(text)) return;
    const bool content_ok = cli::check_feedback_content(text).has_value();
    FUZZ_CHECK(content_ok == (text.size() <= cli::FEEDBACK_MAX_BYTES && !is_blank_utf8(text)));
    const bool id_ok = cli::check_diagnostic_report_id(text).has_value();
    FUZZ_CHECK(id_ok == (text.empty() || cli::is_name_token(text, cli::DIAGNOSTIC_REPORT_ID_MAX_BYTES)));
    if (id_ok) {
        const auto args = cli::feedback_arguments(text);
        FUZZ_CHECK(args.size() == (text.empty() ? 3u : 5u));
        if (!text.empty()) FUZZ_CHECK(args.back() == text);
    }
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
    check_feedback_fields(arg);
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
