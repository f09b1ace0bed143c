/*
 * Pins down the JSON text that result records produce, comparing mostly whole strings so that key
 * order, nulls and escaping are fixed along with the values. Most tests build a record in place,
 * call to_json and compare; one instead adds keys to an object the caller already holds and turns
 * it into text with dump_record. Bytes that are not valid UTF-8 come out as U+FFFD, and the
 * decoder has its own table saying how many replacements a bad sequence yields. The tests share no
 * mutable state, so they can run in any order.
 */
#include "services/result_records.h"
#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

using namespace halvoran::core;

namespace {

// U+FFFD in UTF-8: one replacement character takes three bytes.
constexpr std::string_view FFFD = "\xEF\xBF\xBD";

// Lets a case state a count of replacements instead of raw bytes: repeat_fffd(2) is six bytes
// long. Zero or a negative n gives an empty string.
std::string repeat_fffd(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += FFFD;
    return out;
}

}  // namespace

TEST(ResultRecords, CliRunResultGoldenStrings) {
    // The parentheses around each braced record are needed: the preprocessor does not treat braces
    // as grouping, so the comma after 0 would split the macro argument.
    EXPECT_EQ((CliRunResult{0, "{\"ok\":true}\n", ""}).to_json(),
              R"({"code":0,"stdout":"{\"ok\":true}\n","stderr":""})");
    // A missing exit code is written as null, which keeps it distinct from a real exit code of 0.
    EXPECT_EQ((CliRunResult{std::nullopt, "", "killed"}).to_json(),
              R"({"code":null,"stdout":"","stderr":"killed"})");
    // A Windows status code such as 0xC0000005 keeps its bits as a negative value.
    EXPECT_EQ((CliRunResult{exit_code_from_bits(0xC0000005u), "", ""}).to_json(),
              R"({"code":-1073741819,"stdout":"","stderr":""})");
    // The largest 32-bit value with a clear top bit stays positive; one more would set the sign
    // bit.
    EXPECT_EQ(exit_code_from_bits(2147483647u), 2147483647);
    // Invalid bytes in the captured output are replaced, valid non-ASCII text is kept as is.
    EXPECT_EQ((CliRunResult{1, "a\xFFz", "\xE5\x8F\xB0\x09"}).to_json(),
              "{\"code\":1,\"stdout\":\"a\xEF\xBF\xBDz\",\"stderr\":\"\xE5\x8F\xB0\\t\"}");
}

// Bytes that could still have become a character are replaced as one unit, others one by one. E2
// 82 is a good start that lacks its last byte, so it gives one replacement. E0 must be followed by
// A0 or above, so in E0 80 80 nothing joins up and three come out.
TEST(ResultRecords, LossyDecodingReplacesEachMaximalInvalidSubpart) {
    struct Case {
        std::string_view input;
        std::string expected;
    };
    // In F0 9F 98 C3 A9 the fourth byte cannot continue the character, so the first three collapse
    // into one replacement and C3 A9 is decoded afresh. The row with an embedded NUL passes
    // explicit lengths, since a plain literal would end at the NUL.
    const Case cases[] = {
        {"plain ascii", "plain ascii"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\x80", repeat_fffd(1)},              // lone continuation byte
        {"\xC0\xAF", repeat_fffd(2)},          // overlong lead: each byte on its own
        {"\xE0\x80\x80", repeat_fffd(3)},      // overlong three-byte form
        {"\xED\xA0\x80", repeat_fffd(3)},      // UTF-16 surrogate
        {"\xF4\x90\x80\x80", repeat_fffd(4)},  // above U+10FFFF
        {"\xF5\x80", repeat_fffd(2)},          // never a lead byte
        {"\xE2\x82", repeat_fffd(1)},          // truncated at the end: one replacement
        {"\xE2\x82z", repeat_fffd(1) + "z"},   // cut short, resumes at the breaking byte
        {"\xF0\x9F\x98\xC3\xA9", repeat_fffd(1) + "\xC3\xA9"},
        {"\xE2\x82\xE2\x82\xAC", repeat_fffd(1) + "\xE2\x82\xAC"},
        {std::string_view("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        // PrintToString escapes unprintable bytes, so a failing row can be recognised in the log.
        EXPECT_EQ(halvoran::platform::decode_utf8_lossy(c.input), c.expected) << ::testing::PrintToString(c.input);
    }
}

TEST(ResultRecords, SmallRecordsGoldenStrings) {
    // The status is written as a word, not as the enumerator's number, so the spelling is part of
    // the format.
    EXPECT_EQ((ElevatedRunResult{ElevatedStatus::ok, "done"}).to_json(),
              R"({"status":"ok","detail":"done"})");
    EXPECT_EQ((ElevatedRunResult{ElevatedStatus::denied, ""}).to_json(),
              R"({"status":"denied","detail":""})");
    EXPECT_EQ((ElevatedRunResult{ElevatedStatus::error, "no \"port\""}).to_json(),
              R"({"status":"error","detail":"no \"port\""})");
    EXPECT_EQ((RemoveDesktopAppResult{true, "removing"}).to_json(),
              R"({"removed":true,"detail":"removing"})");
    EXPECT_EQ((LanguagePreference{"system", "zh-CN"}).to_json(),
              R"({"preference":"system","effective_locale":"zh-CN"})");
    EXPECT_EQ((LaunchAtLoginState{true}).to_json(), R"({"enabled":true})");
    EXPECT_EQ((WindowCloseRequest{true, false}).to_json(),
              R"({"requires_notice":true,"resident":false})");
    EXPECT_EQ((ShellPreferences{false, true, true}).to_json(),
              R"({"tray_available":false,"plain_terminal":true,"show_in_dock":true})");
}

// ordered_json keeps insertion order, so the caller's key stays first and the two new ones follow.
// A writer that assigned a fresh object would lose it.
TEST(ResultRecords, WindowCloseRequestWriterFillsAnOpenObject) {
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["before"] = 1;
    write_window_close_request(payload, {false, true});
    EXPECT_EQ(dump_record(payload), R"({"before":1,"requires_notice":false,"resident":true})");
}

TEST(ResultRecords, AutostartStateWritesEveryKeyWithNulls) {
    // Unset optionals are written as null rather than left out, so the set of keys does not depend
    // on the values.
    EXPECT_EQ(AutostartState{}.to_json(),
              R"({"supported":false,"installed":false,"active":false,"supervisor":"",)"
              R"("requires_approval":false,"state":"","registration":"","owned":false,)"
              R"("program":null,"owned_by":null,"legacy":false})");
    // Values go in by position, so moving a member of AutostartState changes what each one means
    // here.
    AutostartState full{true,      true,   true, "systemd",           true,
                        "running", "user", true, "/usr/bin/halvoran", "halvoran",
                        true};
    EXPECT_EQ(full.to_json(),
              R"({"supported":true,"installed":true,"active":true,"supervisor":"systemd",)"
              R"("requires_approval":true,"state":"running","registration":"user","owned":true,)"
              R"("program":"/usr/bin/halvoran","owned_by":"halvoran","legacy":true})");
}

TEST(ResultRecords, TrayDisconnectRequestNeverQuitsWithoutPending) {
    EXPECT_EQ((TrayDisconnectRequest{true, true}).to_json(), R"({"pending":true,"quit":true})");
    EXPECT_EQ((TrayDisconnectRequest{true, false}).to_json(), R"({"pending":true,"quit":false})");
    // The stored quit is true, yet false is written, because it counts only together with pending.
    EXPECT_EQ((TrayDisconnectRequest{false, true}).to_json(), R"({"pending":false,"quit":false})");
}

TEST(ResultRecords, ShellDiagnosticsGoldenString) {
    // The age is the largest uint64_t: passed through a signed 64-bit integer it would come out as
    // -1, and through a double it would lose its low digits.
    const ShellDiagnostics d{"unavailable (no runtime)",
                             "/home/u/.local/state/x/halvoran-shell.log",
                             2,
                             1,
                             true,
                             std::numeric_limits<uint64_t>::max()};
    // The delimiter j is needed because the text itself has a closing parenthesis followed by a
    // quote, which would end a plain raw string early.
    EXPECT_EQ(d.to_json(),
              R"j({"webview_runtime":"unavailable (no runtime)",)j"
              R"("log_path":"/home/u/.local/state/x/halvoran-shell.log","watchdog_reloads":2,)"
              R"("watchdog_restarts":1,"watchdog_exhausted":true,)"
              R"("heartbeat_age_seconds":18446744073709551615})");
    // A path that is not valid UTF-8 is still written, with the bad byte replaced.
    ShellDiagnostics odd;
    // By default nlohmann's dump throws on invalid UTF-8, so one odd path could otherwise cost the
    // whole report.
    odd.log_path = "/tmp/\xFF/halvoran-shell.log";
    EXPECT_NE(odd.to_json().find("/tmp/\xEF\xBF\xBD/"), std::string::npos);
}

TEST(ResultRecords, HandoffStatusHidesTargetUnlessRecovering) {
    EXPECT_EQ((DesktopUpdateHandoffStatus{true, "0.3.0"}).to_json(),
              R"({"recovering":true,"target_version":"0.3.0"})");
    EXPECT_EQ((DesktopUpdateHandoffStatus{false, "0.3.0"}).to_json(),
              R"({"recovering":false,"target_version":""})");
    EXPECT_EQ(DesktopUpdateHandoffStatus{}.to_json(),
              R"({"recovering":false,"target_version":""})");
}

TEST(ResultRecords, UpdateProgressPercentRule) {
    constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();
    struct Case {
        uint64_t downloaded;
        // An unknown total and a total of zero are different states: the first is written as null,
        // the second as 0, though neither gives a percentage.
        std::optional<uint64_t> total;
        std::string expected;
    };
    // The percentage is rounded down and capped: 399 of 400 is 99.75 and gives 99, 600 of 400 is
    // 150 and gives 100. A zero total gives null, as there is nothing to divide by, while 0 of 400
    // is a real 0.
    const Case cases[] = {
        {0, 0, R"({"downloaded":0,"total":0,"percent":null})"},
        {5, std::nullopt, R"({"downloaded":5,"total":null,"percent":null})"},
        {0, 400, R"({"downloaded":0,"total":400,"percent":0})"},
        {399, 400, R"({"downloaded":399,"total":400,"percent":99})"},
        {400, 400, R"({"downloaded":400,"total":400,"percent":100})"},
        {600, 400, R"({"downloaded":600,"total":400,"percent":100})"},
        // downloaded × 100 wraps to 84 here; saturating keeps the answer at the cap.
        {MAX / 100 + 1, 1000, R"({"downloaded":184467440737095517,"total":1000,"percent":100})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ((DesktopUpdateProgress{c.downloaded, c.total}).to_json(), c.expected);
    }
}
