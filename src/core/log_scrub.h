// Cleaning of every text that reaches the shell log: one line per entry, no control characters,
// no home directory, no web or e-mail addresses, at most 768 characters.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace halvoran::core {

inline constexpr std::size_t LOG_MESSAGE_MAX_CHARS = 768;
inline constexpr std::string_view HOME_MARKER = "<user-home>";
inline constexpr std::string_view URL_MARKER = "[redacted-url]";
inline constexpr std::string_view EMAIL_MARKER = "[redacted-email]";

// Reads HOME and USERPROFILE from the environment on every call.
std::string scrub_log_text(std::string_view text);

// The same cleaning with the two home values given; an absent or empty value replaces nothing.
std::string scrub_log_text(std::string_view text, std::optional<std::string_view> home,
                           std::optional<std::string_view> user_profile);

// One word's replacement: a web address (anywhere in the word) or an e-mail address becomes its
// marker; any other word is returned as it is.
std::string redact_word(std::string_view word);

bool is_valid_utf8(std::string_view text);

}  // namespace halvoran::core
