// The quoting that carries an argument vector through PowerShell's Start-Process to the elevated
// copy, checked by reading the result back the way the far side does: PowerShell's rules for a
// single-quoted literal, then the Windows rules that split a command line into arguments.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/windows_quoting.h"

using namespace halvoran;

namespace {

constexpr std::string_view SINGLE_QUOTES[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};

// The length of the PowerShell single-quote character at `i`, or 0.
size_t single_quote_at(std::string_view text, size_t i) {
    for (auto quote : SINGLE_QUOTES)
        if (text.substr(i, quote.size()) == quote) return quote.size();
    return 0;
}

// A PowerShell single-quoted literal read as PowerShell reads it: it opens and closes at any of
// its five single-quote characters, and two of them in a row stand for the second one. Returns
// the literal's text and how much of `text` it used; nothing when it never closes.
std::optional<std::pair<std::string, size_t>> read_powershell_literal(std::string_view text) {
    size_t open = single_quote_at(text, 0);
    if (open == 0) return std::nullopt;
    std::string value;
    size_t i = open;
    while (i < text.size()) {
        if (size_t quote = single_quote_at(text, i)) {
            size_t next = single_quote_at(text, i + quote);
            if (next == 0) return std::pair{value, i + quote};
            value.append(text.substr(i + quote, next));
            i += quote + next;
            continue;
        }
        value.push_back(text[i++]);
    }
    return std::nullopt;
}

// A command line split into arguments by the Windows rules (those of CommandLineToArgvW and the
// C runtime): white space separates outside quotes; 2n backslashes before a quote are n
// backslashes and the quote opens or closes; 2n + 1 are n and a literal quote; other
// backslashes are literal; inside quotes, two quotes are one literal quote.
std::vector<std::string> split_windows_command_line(std::string_view line) {
    std::vector<std::string> args;
    size_t i = 0;
    while (true) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) return args;
        std::string arg;
        bool quoted = false;
        while (i < line.size()) {
            char c = line[i];
            if (c == '\\') {
                size_t run = 0;
                while (i < line.size() && line[i] == '\\') ++run, ++i;
                if (i < line.size() && line[i] == '"') {
                    arg.append(run / 2, '\\');
                    if (run % 2 == 1) {
                        arg.push_back('"');
                        ++i;
                    }
                } else {
                    arg.append(run, '\\');
                }
                continue;
            }
            if (c == '"') {
                if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg.push_back('"');
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            if (!quoted && (c == ' ' || c == '\t')) break;
            arg.push_back(c);
            ++i;
        }
        args.push_back(std::move(arg));
    }
}

const std::vector<std::string> AWKWARD_TEXTS = {
    "connect",
    "",
    " ",
    "two words",
    "tab\there",
    "say \"hi\"",
    "\"",
    "\"\"",
    "C:\\Program Files\\Halvoran\\",
    "C:\\Users\\O'Brien Files\\state",
    "back\\\\slashes\\\\",
    "\\\"",
    "ends with \\",
    "\\\\server\\share\\x y",
    "it\u2019s",
    "\u2018quoted\u2019 \u201Alow\u201B",
    "'",
    "''",
    "O'Brien Files \"x\" \\",
    "--state",
    "\u00e9\u4e2d\U0001F600",
};

}  // namespace

TEST(WindowsQuoting, FollowsTheStandardRules) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"connect", "connect"},
        {"C:\\dir\\file", "C:\\dir\\file"},  // no white space, no quote: as it is
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"a\tb", "\"a\tb\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},      // n backslashes before a quote: 2n + 1
        {"dir\\ x\\", "\"dir\\ x\\\\\""},  // before the end: 2n; elsewhere: n
        {"it\u2019s", "it\u2019s"},
    };
    for (const auto& [text, quoted] : cases)
        EXPECT_EQ(core::quote_windows_argument(text), quoted) << text;
}

TEST(WindowsQuoting, PowerShellLiteralsDoubleEverySingleQuote) {
    EXPECT_EQ(core::powershell_literal("plain"), "'plain'");
    EXPECT_EQ(core::powershell_literal("O'Brien"), "'O''Brien'");
    EXPECT_EQ(core::powershell_literal("it\u2019s"), "'it\u2019\u2019s'");
    EXPECT_EQ(core::powershell_literal("\u2018\u201A\u201B"),
              "'\u2018\u2018\u201A\u201A\u201B\u201B'");
    EXPECT_EQ(core::quote_powershell_argument("O'Brien Files"), "'\"O''Brien Files\"'");
}

TEST(WindowsQuoting, EveryTextComesBackUnchanged) {
    // One at a time, and all together as Start-Process joins them: with single spaces.
    std::string command_line;
    for (const auto& text : AWKWARD_TEXTS) {
        const auto literal = core::quote_powershell_argument(text);
        auto read = read_powershell_literal(literal);
        ASSERT_TRUE(read) << literal;
        EXPECT_EQ(read->second, literal.size()) << literal;
        EXPECT_EQ(read->first, core::quote_windows_argument(text));
        EXPECT_EQ(split_windows_command_line(read->first), std::vector<std::string>{text}) << text;
        command_line += (command_line.empty() ? "" : " ") + read->first;
    }
    EXPECT_EQ(split_windows_command_line(command_line), AWKWARD_TEXTS);
}

TEST(WindowsQuoting, TheScriptQuotesTheProgramAndEveryArgument) {
    const std::string exe = "C:\\Program Files\\O\u2019Brien's Halvoran\\halvoran-desktop.exe";
    const std::vector<std::string> args = {"--elevated-run", "51234",   std::string(64, 'a'),
                                           "connect",        "--state", "C:\\Users\\x y\\'state'"};
    const auto script = core::elevation_powershell_script(exe, args);

    const std::string head = "try { $p = Start-Process -FilePath ";
    ASSERT_TRUE(script.starts_with(head));
    auto program = read_powershell_literal(std::string_view(script).substr(head.size()));
    ASSERT_TRUE(program);
    EXPECT_EQ(program->first, exe);

    size_t at = head.size() + program->second;
    const std::string list = " -ArgumentList ";
    ASSERT_EQ(script.substr(at, list.size()), list);
    at += list.size();
    std::string command_line;
    for (size_t i = 0; i < args.size(); ++i) {
        auto literal = read_powershell_literal(std::string_view(script).substr(at));
        ASSERT_TRUE(literal) << i;
        command_line += (i ? " " : "") + literal->first;
        at += literal->second;
        if (i + 1 < args.size()) {
            ASSERT_EQ(script[at], ',');
            ++at;
        }
    }
    EXPECT_EQ(split_windows_command_line(command_line), args);
    EXPECT_TRUE(std::string_view(script).substr(at).starts_with(
        " -Verb RunAs -PassThru -ErrorAction Stop }"));
    EXPECT_TRUE(
        script.ends_with("if ($c -eq 1223) { exit 194 }; Write-Error $_; exit 1 }; if (-not $p) "
                         "{ exit 1 }; $p.WaitForExit(); exit $p.ExitCode"));
}

TEST(WindowsQuoting, RecognisesADeclinedPrompt) {
    EXPECT_TRUE(core::powershell_prompt_declined(194, ""));
    EXPECT_TRUE(core::powershell_prompt_declined(
        1, "Start-Process : The operation was canceled by the user."));
    EXPECT_TRUE(core::powershell_prompt_declined(1, "error 0x800704C7"));
    EXPECT_FALSE(core::powershell_prompt_declined(1, "Start-Process : file not found"));
    EXPECT_FALSE(core::powershell_prompt_declined(std::nullopt, ""));
}
