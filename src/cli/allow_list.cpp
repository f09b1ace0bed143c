/*
 * Decides whether an argument vector may be run by comparing it with a table of row patterns. Each
 * row is walked element by element, and each element is either a choice of fixed words or a value
 * slot with its own check. The first row that fits the whole vector accepts it; when none does,
 * the caller gets a refusal text. The checks keep no state, so row order does not affect the
 * outcome.
 */
#include "cli/allow_list.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <cstdint>
#include <limits>

#include "core/clip_echo.h"

namespace halvoran::cli {

namespace {

// One row per accepted vector, its elements separated by single spaces. A plain element must be
// equal byte for byte to one of its "|"-separated words; an element in angle brackets is a value
// slot of that class. No word of the product's contains a space, "|" or a leading "<".
constexpr std::array CLI_ALLOW_LIST = std::to_array<std::string_view>({
    // one element
    "logout",
    // two elements
    "ssh setup|--json",
    "exit --json",
    "status --json",
    "portal --json|resume",
    "doctor --json",
    "routing --json",
    "devices --json",
    "connect --json",
    "disconnect --json",
    "autostart on|off",
    "shell-proxy --json",
    "remembered-account --json|forget",
    "delete-account --send-code",
    // three elements
    "exit --cancel --json",
    "exit <NAME64> --json",
    "status --local --json",
    "doctor --report|--enhanced --json",
    "autostart status --json",
    "shell-proxy on|off --json",
    "desktop-cli-link status --json",
    "desktop-service handoff --json",
    "share list|status --json",
    "network off|proxy|tun --json",
    "devices revoke <NAME128>",
    // four elements
    "worker home --open --json",
    "share pause|resume --all --json",
    "share pause|resume|remove <NAME64> --json",
    "devices rename <NAME128> <TEXT128>",
    // five elements
    "routing direct|smart|global --wait 45s --json",
    "delete-account --confirm DELETE --code <CODE6>",
    "login --email <EMAIL> --send-code --json",
    // six elements
    "routing test <TEXT255> --wait 45s --json",
    "routing rule rm <INDEX> --wait 45s",
    "routing rule add <TEXT1024> --wait 45s",
    "login --email <EMAIL> --code <CODE6> --json",
    // nine elements
    "share limits --upload-mbps <MBPS> --download-mbps <MBPS> --max-connections <CONNECTIONS> "
    "--json",
    // twelve elements: an update that keeps the current expiry
    "share update <NAME64> --target <TARGET> --worker <NAME128> --port <PORT> "
    "--access worker|private --json",
    // fourteen elements
    "share add|update <NAME64> --target <TARGET> --worker <NAME128> --port <PORT> "
    "--access worker|private --expires 1h|session|persistent --json",
    // fifteen elements: a new port saved without publishing it
    "share add <NAME64> --target <TARGET> --worker <NAME128> --port <PORT> "
    "--access worker|private --expires 1h|session|persistent --disabled --json",
});

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '_' ||
           c == '-';
}

// True for empty text as well, so callers that need at least one digit must check the length
// themselves.
bool all_digits(std::string_view text) {
    for (char c : text)
        if (!is_ascii_digit(c)) return false;
    return true;
}

// Decodes one code point of strict UTF-8 at `i`; false for an invalid sequence.
bool next_code_point(std::string_view text, size_t& i, uint32_t& cp) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could turn negative and spoil
    // the comparisons and shifts below.
    auto b = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
    unsigned char lead = b(i);
    size_t length;
    uint32_t min;
    if (lead < 0x80) {
        cp = lead;
        ++i;
        return true;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, min = 0x80, cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, min = 0x800, cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, min = 0x10000, cp = lead & 0x07;
    } else {
        return false;
    }
    // Checked before any continuation byte is read, so a sequence cut off at the end of the text
    // is refused rather than read past.
    if (i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Refuses overlong forms, values beyond Unicode and surrogates. The bytes E0 80 AF, for
    // example, decode to 0x2F, below the three-byte minimum of 0x800, so "/" cannot arrive in
    // disguise.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    // The index moves only on success, so the caller's loop advances by whole characters.
    i += length;
    return true;
}

bool parse_ipv4_octet(std::string_view text, uint32_t& value) {
    if (text.empty() || text.size() > 3 || !all_digits(text)) return false;
    // "0" passes but "010" does not, because some address parsers read a leading zero as octal and
    // would reach a different host.
    if (text.size() > 1 && text[0] == '0') return false;
    value = 0;
    for (char c : text) value = value * 10 + static_cast<uint32_t>(c - '0');
    return value <= 255;
}

// The class name is compared with its brackets, and the number after them is part of the name, not
// parsed: a new size such as a 32-byte name needs its own line here. In the numeric classes the
// parse runs first, so the range test never sees a value from a failed parse.
bool value_class_matches(std::string_view cls, std::string_view arg) {
    uint64_t number = 0;
    if (cls == "<NAME64>") return is_name_token(arg, 64);
    if (cls == "<NAME128>") return is_name_token(arg, 128);
    if (cls == "<TEXT128>") return is_text_argument(arg, 128);
    if (cls == "<TEXT255>") return is_text_argument(arg, 255);
    if (cls == "<TEXT1024>") return is_text_argument(arg, 1024);
    if (cls == "<EMAIL>") return is_text_argument(arg, 254) && has_at_sign(arg);
    if (cls == "<CODE6>") return arg.size() == 6 && all_digits(arg);
    // Bounded by length, not by value: ten digits such as "9999999999" pass, although they exceed
    // 32 bits.
    if (cls == "<INDEX>") return !arg.empty() && arg.size() <= 10 && all_digits(arg);
    if (cls == "<MBPS>")
        return parse_unsigned(arg, std::numeric_limits<uint32_t>::max(), number) && number <= 10000;
    if (cls == "<CONNECTIONS>")
        return parse_unsigned(arg, std::numeric_limits<uint32_t>::max(), number) && number >= 1 &&
               number <= 256;
    if (cls == "<PORT>")
        return parse_unsigned(arg, std::numeric_limits<uint16_t>::max(), number) && number >= 1024;
    if (cls == "<TARGET>") return is_local_share_target(arg);
    return false;  // a class this matcher does not know accepts nothing
}

// Tries the words from left to right. For "on|off" and the argument "off", the first bar is at 2,
// "on" differs, start becomes 3, no further bar is found and the rest, "off", matches. An argument
// containing the bar itself, "on|off", matches neither word.
bool element_matches(std::string_view element, std::string_view arg) {
    if (element.starts_with('<')) return value_class_matches(element, arg);
    size_t start = 0;
    while (true) {
        size_t bar = element.find('|', start);
        if (element.substr(start, bar == std::string_view::npos ? bar : bar - start) == arg)
            return true;
        if (bar == std::string_view::npos) return false;
        start = bar + 1;
    }
}

}  // namespace

bool allow_list_row_matches(std::string_view row, const std::vector<std::string>& args) {
    size_t index = 0;
    size_t start = 0;
    while (true) {
        size_t space = row.find(' ', start);
        auto element = row.substr(start, space == std::string_view::npos ? space : space - start);
        // The length test must come first, since it guards the access to args. The row "exit
        // --json" fails here for the lone argument "exit".
        if (index >= args.size() || !element_matches(element, args[index])) return false;
        ++index;
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    // Refuses surplus arguments: "exit --json x" uses up the row at index 2 while args holds 3.
    return index == args.size();
}

bool is_name_token(std::string_view text, size_t max_bytes) {
    // Refusing a leading "-" keeps a value from being taken for an option by the program that
    // receives it.
    if (text.empty() || text.size() > max_bytes || text[0] == '-') return false;
    for (char c : text)
        if (!is_name_byte(c)) return false;
    return true;
}

bool is_text_argument(std::string_view text, size_t max_bytes) {
    // The limit counts bytes, not characters, so an accented letter of two UTF-8 bytes uses up
    // two. Spaces are allowed, as the text stays one element of the vector.
    if (text.empty() || text.size() > max_bytes || text[0] == '-') return false;
    size_t i = 0;
    while (i < text.size()) {
        uint32_t cp = 0;
        if (!next_code_point(text, i, cp)) return false;
        if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;
    }
    return true;
}

bool has_at_sign(std::string_view text) {
    return text.find('@') != std::string_view::npos;
}

// Splits at the first colon and needs four decimal octets before it. Host names such as
// "localhost" and IPv6 forms such as "::1" fail at the first octet, so no name lookup is involved.
bool is_local_share_target(std::string_view text) {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    auto host = text.substr(0, colon);
    auto port_text = text.substr(colon + 1);

    std::array<uint32_t, 4> octets{};
    size_t start = 0;
    for (size_t k = 0; k < 4; ++k) {
        size_t dot = host.find('.', start);
        bool last = k == 3;
        // The first three octets must be followed by a dot and the fourth must not, which refuses
        // both "10.0.1" and "10.0.0.1.5".
        if (last != (dot == std::string_view::npos)) return false;
        auto part = host.substr(start, last ? std::string_view::npos : dot - start);
        if (!parse_ipv4_octet(part, octets[k])) return false;
        // After the fourth octet dot is npos and the sum wraps to 0, which is harmless because the
        // loop ends there.
        start = dot + 1;
    }

    // The port is digits only (leading zeros allowed), at most 65535 and not 0.
    if (port_text.empty() || !all_digits(port_text)) return false;
    uint64_t port = 0;
    if (!parse_unsigned(port_text, std::numeric_limits<uint16_t>::max(), port) || port == 0)
        return false;

    return octets[0] == 10 || octets[0] == 127 ||
           (octets[0] == 172 && octets[1] >= 16 && octets[1] <= 31) ||
           (octets[0] == 192 && octets[1] == 168);
}

std::expected<void, std::string> check_cli_allow_list(const std::vector<std::string>& args) {
    for (auto row : CLI_ALLOW_LIST)
        if (allow_list_row_matches(row, args)) return {};
    // Joining with spaces serves the message only; an argument that contains a space looks like
    // two here, though it was matched as one.
    return std::unexpected(fmt::format("renderer is not allowed to run `{}`",
                                       core::clip_echo(fmt::format("{}", fmt::join(args, " ")))));
}

}  // namespace halvoran::cli
