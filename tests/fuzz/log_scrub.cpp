// The log's cleaning of outside text: the scrubber over a message (with the two home values
// after NUL bytes: "message\0home\0profile"), the event-name normaliser over the same text, and
// the line they make together, which must always be one line of valid JSON.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/log_scrub.h"
#include "core/shell_log.h"
#include "fuzz_support.h"

using namespace halvoran;

namespace {

// Code points of valid UTF-8 text.
size_t count_chars(std::string_view text) {
    size_t chars = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++chars;
    return chars;
}

bool has_control(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b <= 0x1F || b == 0x7F) return true;
        // U+0080 to U+009F are C2 80 to C2 9F.
        if (b == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

void check_scrubbed(std::string_view scrubbed) {
    FUZZ_CHECK(core::is_valid_utf8(scrubbed));
    FUZZ_CHECK(!has_control(scrubbed));
    FUZZ_CHECK(count_chars(scrubbed) <= core::LOG_MESSAGE_MAX_CHARS);
    const auto lower = ascii_lower(scrubbed);
    FUZZ_CHECK(lower.find("http://") == std::string::npos);
    FUZZ_CHECK(lower.find("https://") == std::string::npos);
    // Words are joined by one space; only the cut at the length limit may leave one at the end.
    FUZZ_CHECK(!scrubbed.starts_with(' '));
    FUZZ_CHECK(scrubbed.find("  ") == std::string::npos);
}

void check_event_name(std::string_view name) {
    const std::string normal = core::normalize_event_name(name);
    FUZZ_CHECK(!normal.empty());
    FUZZ_CHECK(normal.size() <= core::EVENT_NAME_MAX_CHARS);
    for (char c : normal) FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
    FUZZ_CHECK(normal.back() != '_');
    FUZZ_CHECK(core::normalize_event_name(normal) == normal);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto parts = fuzz::split_on_nul(fuzz::as_text(data, size));
    const std::string message = parts.empty() ? std::string() : parts[0];
    // The home values come from the environment, where a value that is not UTF-8 counts as
    // absent: only such values reach the cleaning.
    std::optional<std::string_view> home;
    std::optional<std::string_view> profile;
    if (parts.size() > 1 && core::is_valid_utf8(parts[1])) home = parts[1];
    if (parts.size() > 2 && core::is_valid_utf8(parts[2])) profile = parts[2];

    const std::string scrubbed = core::scrub_log_text(message, home, profile);
    check_scrubbed(scrubbed);
    // Without home values a second cleaning finds nothing more to do. (A cut at the length
    // limit can leave a space at the end, or the front part of a word whose whole was no
    // address, so only uncut texts are compared.)
    const std::string plain = core::scrub_log_text(message, std::nullopt, std::nullopt);
    check_scrubbed(plain);
    if (count_chars(plain) < core::LOG_MESSAGE_MAX_CHARS) {
        FUZZ_CHECK(core::scrub_log_text(plain, std::nullopt, std::nullopt) == plain);
    }

    for (const auto& part : parts) {
        const std::string word = core::redact_word(part);
        FUZZ_CHECK(word == part || word == core::URL_MARKER || word == core::EMAIL_MARKER);
    }

    check_event_name(message);

    // What ShellLog::write builds; it drops a line whose serialisation throws, so none may.
    std::string line;
    try {
        line = core::serialize_log_line(1'700'000'000'000, "info",
                                        core::normalize_event_name(message), scrubbed);
    } catch (const nlohmann::json::exception& e) {
        fuzz::check_failed(e.what(), __FILE__, __LINE__);
    }
    FUZZ_CHECK(line.find('\n') == std::string::npos);
    const auto reread = nlohmann::json::parse(line, nullptr, false);
    FUZZ_CHECK(reread.is_object());
    FUZZ_CHECK(reread["message"] == scrubbed);
    return 0;
}
