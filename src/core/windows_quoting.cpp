/*
 * Builds command-line text in two layers whose order matters: an argument is first quoted for
 * Windows argument parsing, and that result is then wrapped as a PowerShell literal. The elevation
 * script is made of fixed pieces with such literals between them, so the caller's text enters it
 * only in quoted form. Once the script has run, its exit code and output are read here to tell a
 * declined prompt from another failure.
 */
#include "core/windows_quoting.h"

#include <array>

namespace halvoran::core {

namespace {

// U+2018 to U+201B in UTF-8: E2 80 98 to E2 80 9B.
constexpr std::array<std::string_view, 4> TYPOGRAPHIC_SINGLE_QUOTES = {"\u2018", "\u2019", "\u201A",
                                                                       "\u201B"};

constexpr std::string_view SCRIPT_HEAD = "try { $p = Start-Process -FilePath ";
constexpr std::string_view SCRIPT_ARGUMENTS = " -ArgumentList ";
// The Win32 error can be the caught exception itself or sit one level inside it, so both places
// are looked at before 1223 becomes an exit code. The 194 is written out here and must stay equal
// to ELEVATION_CANCELLED_EXIT_CODE.
constexpr std::string_view SCRIPT_TAIL =
    " -Verb RunAs -PassThru -ErrorAction Stop } catch { $c = $null; if ($_.Exception -is "
    "[ComponentModel.Win32Exception]) { $c = $_.Exception.NativeErrorCode } elseif "
    "($_.Exception.InnerException -is [ComponentModel.Win32Exception]) { $c = "
    "$_.Exception.InnerException.NativeErrorCode }; if ($c -eq 1223) { exit 194 }; Write-Error $_; "
    "exit 1 }; if (-not $p) { exit 1 }; $p.WaitForExit(); exit $p.ExitCode";

}  // namespace

std::string quote_windows_argument(std::string_view text) {
    // An empty argument goes on to the quoted path, because without its pair of quotes it would
    // vanish from the command line.
    if (!text.empty() && text.find_first_of(" \t\"") == std::string_view::npos)
        return std::string(text);
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : text) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Backslashes are special only before a quote: there each is doubled and one more
            // escapes the quote, so one backslash and a quote become three backslashes and a
            // quote.
            out.append(2 * backslashes + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    // The closing quote must not be escaped by the text's own trailing backslashes.
    out.append(2 * backslashes, '\\');
    out.push_back('"');
    return out;
}

std::optional<std::string> windows_arguments_text(const std::vector<std::string>& args) {
    std::string line;
    for (const auto& arg : args) {
        if (arg.find('\0') != std::string::npos) return std::nullopt;
        // A quoted argument is never empty, so an empty line means that this is the first one.
        if (!line.empty()) line.push_back(' ');
        line += quote_windows_argument(arg);
    }
    return line;
}

std::string powershell_literal(std::string_view text) {
    std::string out = "'";
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '\'') {
            out += "''";
            ++i;
            continue;
        }
        bool typographic = false;
        for (auto quote : TYPOGRAPHIC_SINGLE_QUOTES) {
            if (text.substr(i, quote.size()) == quote) {
                out += quote;
                out += quote;
                i += quote.size();
                typographic = true;
                break;
            }
        }
        if (!typographic) out.push_back(text[i++]);
    }
    out.push_back('\'');
    return out;
}

std::string quote_powershell_argument(std::string_view text) {
    return powershell_literal(quote_windows_argument(text));
}

std::string elevation_powershell_script(std::string_view executable,
                                        const std::vector<std::string>& args) {
    std::string script(SCRIPT_HEAD);
    script += powershell_literal(executable);
    script += SCRIPT_ARGUMENTS;
    for (size_t i = 0; i < args.size(); ++i) {
        // Commas make a PowerShell array, which Start-Process joins with spaces without quoting
        // its elements; that is why each one already carries its Windows quotes.
        if (i > 0) script.push_back(',');
        script += quote_powershell_argument(args[i]);
    }
    script += SCRIPT_TAIL;
    return script;
}

bool powershell_prompt_declined(std::optional<int> exit_code, std::string_view output) {
    return exit_code == ELEVATION_CANCELLED_EXIT_CODE ||
           output.find("canceled by the user") != std::string_view::npos ||
           output.find("0x800704C7") != std::string_view::npos;
}

}  // namespace halvoran::core
