/*
 * Turns arbitrary text into one bounded line of valid UTF-8 with home paths, web addresses and
 * e-mail addresses replaced by markers. scrub_log_text works in passes whose order matters: clean
 * the characters, replace the home paths, split at white space and redact word by word, then cut
 * to length. Each pass that walks characters steps with decode_at, so none of them stops inside a
 * sequence. The overload with one parameter takes the home paths from the environment.
 */
#include "core/log_scrub.h"

#include "core/environment.h"
#include "core/unicode_space.h"

namespace halvoran::core {
namespace {

constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// Decodes one scalar value at `pos` and advances past it. A malformed sequence yields U+FFFD
// and advances by one byte, so callers never see or emit invalid UTF-8.
char32_t decode_at(std::string_view text, std::size_t& pos, bool& valid) {
    // `pos` must be below the text's size; the loops that call this test it first.
    const auto lead = static_cast<unsigned char>(text[pos]);
    valid = true;
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    // Lead bytes C0, C1 and F5 upwards match no branch, nor does a stray continuation byte, so
    // `length` stays 0 and they count as malformed.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    }
    if (length == 0 || pos + length > text.size()) {
        valid = false;
        ++pos;
        return REPLACEMENT_CHARACTER;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[pos + i]);
        // Stepping over the lead alone lets the byte that broke the sequence be read on its own:
        // C3 41 gives U+FFFD and then "A".
        if ((next & 0xC0) != 0x80) {
            valid = false;
            ++pos;
            return REPLACEMENT_CHARACTER;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        value = (value << 6) | (next & 0x3F);
    }
    // Refuses overlong forms and surrogates, which have well-formed bytes: E0 80 80 decodes to 0,
    // below the three-byte minimum of 0x800.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        valid = false;
        ++pos;
        return REPLACEMENT_CHARACTER;
    }
    pos += length;
    return value;
}

// Expects a scalar value, which decode_at guarantees. The inverse of its decoding: 0x20AC gives E2
// 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Tests decoded characters, not bytes, because 80 to 9F also occur as continuation bytes within
// ordinary letters.
bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// `needle` must not be empty: find would then match at `pos` without moving on, and the loop would
// not end. Inserted replacements are not searched again.
std::string replace_all(std::string_view text, std::string_view needle,
                        std::string_view replacement) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        const auto hit = text.find(needle, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(replacement);
        pos = hit + needle.size();
    }
    out.append(text.substr(pos));
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// A variable that is unset or not valid Unicode text counts as absent.
std::optional<std::string> read_environment(std::string_view name) {
    auto value = environment_variable(name);
    // The text searched is valid UTF-8 by then; a malformed value could match part of a character
    // and split it.
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    bool valid = true;
    while (pos < text.size()) {
        decode_at(text, pos, valid);
        if (!valid) return false;
    }
    return true;
}

std::string redact_word(std::string_view word) {
    const auto lower = ascii_lower(word);
    // A secret-bearing address can hide behind a prefix ("(https://…", "url=https://…"), so the
    // scheme counts wherever it appears in the word.
    if (lower.find("http://") != std::string::npos || lower.find("https://") != std::string::npos) {
        return std::string(URL_MARKER);
    }
    const auto at = word.rfind('@');
    if (at != std::string_view::npos && word.find('.', at + 1) != std::string_view::npos) {
        return std::string(EMAIL_MARKER);
    }
    return std::string(word);
}

std::string scrub_log_text(std::string_view text, std::optional<std::string_view> home,
                           std::optional<std::string_view> user_profile) {
    // Control characters become spaces; malformed bytes become U+FFFD so the line stays valid
    // JSON text.
    std::string cleaned;
    cleaned.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        bool valid = true;
        const char32_t c = decode_at(text, pos, valid);
        append_utf8(cleaned, is_control(c) ? U' ' : c);
    }

    // Before the split, so that a home path with spaces in it is replaced as a whole.
    for (const auto& value : {home, user_profile}) {
        // The emptiness test is what keeps replace_all from looping without end.
        if (value && !value->empty()) cleaned = replace_all(cleaned, *value, HOME_MARKER);
    }

    std::string out;
    out.reserve(cleaned.size());
    // npos means that no word is open. Runs of white space thus shrink to one space and those at
    // either end vanish: "a  b " becomes "a b".
    std::size_t word_start = std::string::npos;
    auto flush_word = [&](std::size_t end) {
        if (word_start == std::string::npos) return;
        if (!out.empty()) out.push_back(' ');
        out.append(redact_word(std::string_view(cleaned).substr(word_start, end - word_start)));
        word_start = std::string::npos;
    };
    for (std::size_t pos = 0; pos < cleaned.size();) {
        // decode_at moves `pos` past the character, so the start is kept: a word ends before the
        // space and begins at its own first byte.
        const std::size_t here = pos;
        bool valid = true;
        const char32_t c = decode_at(cleaned, pos, valid);
        if (core::is_white_space(c)) {
            flush_word(here);
        } else if (word_start == std::string::npos) {
            word_start = here;
        }
    }
    // The last word has no white space after it to close it.
    flush_word(cleaned.size());

    // Cut by characters, never inside a multi-byte sequence.
    std::size_t chars = 0;
    // The cut comes after redaction, since cutting first could leave "user@exam", which
    // redact_word would not recognise. The limit is tested only while bytes remain, so a text of
    // exactly the limit stays whole.
    for (std::size_t pos = 0; pos < out.size();) {
        if (chars == LOG_MESSAGE_MAX_CHARS) {
            out.resize(pos);
            break;
        }
        bool valid = true;
        decode_at(out, pos, valid);
        ++chars;
    }
    return out;
}

std::string scrub_log_text(std::string_view text) {
    // These strings own the text that the views passed below point into, so they must live until
    // the call returns.
    const auto home = read_environment("HOME");
    const auto user_profile = read_environment("USERPROFILE");
    return scrub_log_text(
        text, home ? std::optional<std::string_view>(*home) : std::nullopt,
        user_profile ? std::optional<std::string_view>(*user_profile) : std::nullopt);
}

}  // namespace halvoran::core
