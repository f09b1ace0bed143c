// Rejection texts name what the caller sent (a command name, a key, an argument vector) so the
// caller can tell which call failed; this keeps such an echo short, however long the input was.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halvoran::core {

// Counted in characters (code points), the ellipsis included.
inline constexpr std::size_t MAX_ECHO_CHARS = 128;
inline constexpr std::string_view ECHO_ELLIPSIS = "\u2026";

// `text` as it is when it has at most MAX_ECHO_CHARS characters; otherwise its first
// MAX_ECHO_CHARS - 1 characters and an ellipsis. The cut always falls before the first byte of a
// character, never inside a UTF-8 sequence.
std::string clip_echo(std::string_view text);

}  // namespace halvoran::core
