/*
 * Exercises a log of JSON lines, from the string helpers that build a line up to the process-wide
 * instance. File tests seed a log in a temporary directory, sometimes with its old file beside it,
 * then call append_log_line or prune_log_file directly or go through ShellLog::write, and compare
 * what is left on disk. An injected clock makes time stamps and cutoffs exact. A write can start a
 * retention pass that runs beside the caller, so tests of pruned content call
 * wait_for_retention_pass before they read. Tests of the process-wide log run it in a forked child
 * and let the parent read the files afterwards.
 */
#include "core/shell_log.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "unit/test_support.h"
#include <nlohmann/json.hpp>

#include "core/atomic_write.h"
#include "core/runtime.h"

using namespace halvoran::core;
namespace fs = std::filesystem;

using halvoran::testing::read_text;
using halvoran::testing::TempDir;
using halvoran::testing::write_text;

namespace {

// Binary mode keeps carriage returns, and getline takes off the line feed. A last piece without a
// line feed still counts as a line, so tests that care about the final byte use read_text instead.
// A file that cannot be opened gives an empty vector.
std::vector<std::string> read_lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Every line is a compact JSON object with exactly the five keys in their order.
void expect_log_line_shape(const std::string& line) {
    // The ordered variant keeps keys as they stand in the text; plain nlohmann::json sorts them,
    // which would hide a wrong order. Malformed text throws here and fails the test.
    const auto value = nlohmann::ordered_json::parse(line);
    // ASSERT leaves this helper alone, not the calling test, which goes on with its next line.
    ASSERT_TRUE(value.is_object()) << line;
    std::vector<std::string> keys;
    for (const auto& item : value.items()) keys.push_back(item.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"ts_unix_ms", "level", "component", "event", "message"}))
        << line;
    // Dumping the parsed value without indentation must give back the same bytes, so extra spaces
    // or a different escaping fail even where the JSON means the same.
    EXPECT_EQ(value.dump(), line);
}

// The file clock may count from another epoch than the system clock, so the Unix time is converted
// with from_sys instead of being used as a raw count.
void set_mtime_ms(const fs::path& path, uint64_t unix_ms) {
    const auto sys = std::chrono::system_clock::time_point(std::chrono::milliseconds(unix_ms));
    fs::last_write_time(path, std::chrono::file_clock::from_sys(sys));
}

#ifndef _WIN32
uint64_t mode_of(const fs::path& path) {
    // Zeroed first, so a failed stat yields mode 0, which matches none of the expected modes.
    struct stat info {};
    ::stat(path.c_str(), &info);
    // The mask drops the file type bits and keeps the permissions with the setuid, setgid and
    // sticky bits, so a stray special bit would show too.
    return info.st_mode & 07777;
}
#endif

// 86,400,000 ms. The ull suffix makes the whole product 64 bits wide, as are the time stamps it is
// subtracted from.
constexpr uint64_t DAY_MS = 24ull * 3600 * 1000;
constexpr uint64_t NOW_MS = 1'750'000'000'000;  // June 2025

}  // namespace

// The pairs pin how separators and underscores differ: a dot or hyphen turns into one underscore
// unless one is already there, and vanishes at either end, while underscores in the input are
// kept. So "a_.b" gives "a_b", but "a._b" gives "a__b". A name left with nothing but underscores,
// or with nothing at all, becomes "unknown_event".
TEST(ShellLog, EventNameNormalisation) {
    const std::string seventy(70, 'A');
    // One short of the 64-character limit. With "_b" added the name would have 65 characters, and
    // cutting it at 64 would leave a dangling underscore, so the expected result is the 63
    // characters alone.
    const std::string sixty_three(63, 'x');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"shell.start", "shell_start"},
        {"Renderer.Heartbeat-Stale", "renderer_heartbeat_stale"},
        {"..a", "a"},
        {"a.", "a"},
        {"a.-b", "a_b"},
        {"a_.b", "a_b"},
        {"a._b", "a__b"},
        {"a__b", "a__b"},
        {"_a", "_a"},
        {"\xc3\xa9", "unknown_event"},
        {"caf\xc3\xa9.ok", "caf_ok"},
        {"", "unknown_event"},
        {"___", "unknown_event"},
        {seventy, std::string(64, 'a')},
        {sixty_three + ".b", sixty_three},
        {"connect_request.expired", "connect_request_expired"},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(normalize_event_name(name), expected) << "name: " << name;
    }
}

TEST(ShellLog, LineIsCompactJsonInKeyOrder) {
    // The message ends in a single backslash and holds two quotes, the characters JSON must
    // escape. The line returned has no line feed; the append step adds it.
    EXPECT_EQ(serialize_log_line(1700000000123, "warn", "cli_failed", "say \"hi\"\\"),
              R"({"ts_unix_ms":1700000000123,"level":"warn","component":"desktop-shell",)"
              R"("event":"cli_failed","message":"say \"hi\"\\"})");

    // The text between "linux/" and " webview=" is left open; the two checks pin what comes before
    // and after it.
    const auto message = shell_start_message("0.2.193", "linux", "WebKitGTK 2.50.6");
    EXPECT_TRUE(message.starts_with("shell start version=0.2.193 platform=linux/")) << message;
    EXPECT_TRUE(message.ends_with(" webview=WebKitGTK 2.50.6")) << message;
}

// One write covers three changes: the event name is normalised, the tab becomes a space and the
// URL gives way to a marker. The second write shows that lines are appended, not overwritten.
TEST(ShellLog, WriteNormalisesScrubsAndAppends) {
    TempDir dir;
    const auto path = dir.path() / "halvoran-shell.log";
    ShellLog log(path, [] { return NOW_MS; });
    log.write("info", "Window.Startup-Intent", "shown\tvia https://x.example/?t=1");
    log.write("error", "cli.failed", "code=2");

    const auto lines = read_lines(path);
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) expect_log_line_shape(line);
    EXPECT_EQ(lines[0], fmt::format(R"({{"ts_unix_ms":{},"level":"info","component":)"
                                    R"("desktop-shell","event":"window_startup_intent",)"
                                    R"("message":"shown via [redacted-url]"}})",
                                    NOW_MS));
    // read_lines would return the same two lines without a final line feed, so the raw text is
    // checked for it.
    EXPECT_EQ(read_text(path).back(), '\n');
#ifndef _WIN32
    EXPECT_EQ(mode_of(path), 0600u);
#endif
}

// The size before the append decides. One byte under the limit, the line is added and the file may
// pass the limit; at exactly the limit, the file is moved aside first.
TEST(ShellLog, RotatesAtOneMebibyte) {
    for (const uint64_t size : {LOG_ROTATE_BYTES - 1, LOG_ROTATE_BYTES}) {
        SCOPED_TRACE(size);
        TempDir dir;
        const auto path = dir.path() / "halvoran-shell.log";
        const auto old = dir.path() / "halvoran-shell.log.old";
        // The filler ends in a line feed, as append_log_line puts one in front of the new line
        // where it is missing, and the sizes below would then be off by one.
        write_text(path, std::string(size - 1, 'x') + "\n");
        write_text(old, "previous generation\n");

        ASSERT_TRUE(append_log_line(path, "next", LOG_ROTATE_BYTES));

        if (size < LOG_ROTATE_BYTES) {
            // "next" and its line feed make 5 bytes.
            EXPECT_EQ(fs::file_size(path), size + 5);
            EXPECT_EQ(read_text(old), "previous generation\n");
        } else {
            EXPECT_EQ(read_text(path), "next\n");
            // The full file takes the place of the earlier old log, so a single previous
            // generation is kept.
            EXPECT_EQ(fs::file_size(old), size);
        }
    }
}

TEST(ShellLog, FailedRotationStillAppendsUntilTheCapThenTakesNoMoreLines) {
    TempDir dir;
    const auto path = dir.path() / "halvoran-shell.log";
    const auto old = dir.path() / "halvoran-shell.log.old";
    // A non-empty directory where the old log belongs can be neither deleted nor replaced.
    fs::create_directories(old / "stuck");
    // The sizes cover a rotation that is due but fails, the last size at which a line is still
    // accepted, and the cap itself. One byte under the cap a whole line still goes in, so the file
    // can end up past the cap by that line.
    for (const uint64_t size :
         {LOG_ROTATE_BYTES, LOG_STUCK_ROTATION_MAX_BYTES - 1, LOG_STUCK_ROTATION_MAX_BYTES}) {
        SCOPED_TRACE(size);
        write_text(path, std::string(size - 1, 'x') + "\n");
        const auto appended = append_log_line(path, "still here", LOG_ROTATE_BYTES);
        if (size < LOG_STUCK_ROTATION_MAX_BYTES) {
            EXPECT_TRUE(appended);
            // "still here" and its line feed make 11 bytes.
            EXPECT_EQ(fs::file_size(path), size + 11);
            EXPECT_TRUE(read_text(path).ends_with("x\nstill here\n"));
        } else {
            EXPECT_FALSE(appended);
            EXPECT_EQ(fs::file_size(path), size) << "a log that cannot rotate stops growing";
        }
    }

    // Once the move works again, the full file goes aside and lines are written again.
    fs::remove_all(old);
    // The refused append left the file at exactly the cap, so this call starts from that size and
    // has to rotate before it writes.
    ASSERT_TRUE(append_log_line(path, "rotated", LOG_ROTATE_BYTES));
    EXPECT_EQ(read_text(path), "rotated\n");
    EXPECT_EQ(fs::file_size(old), LOG_STUCK_ROTATION_MAX_BYTES);
}

#ifndef _WIN32
// A FIFO or a device where a log file belongs is neither written nor read: no call blocks, no
// line goes into the device, and the entry stays what the user made it.
TEST(ShellLog, SpecialFilesAreNeitherWrittenNorRead) {
    // The two kinds fail in different ways: opening a FIFO can block until another process opens
    // its other end, while /dev/zero opens at once but can be read without end and swallows what
    // is written.
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "a FIFO" : "a link to /dev/zero");
        TempDir dir;
        const auto path = dir.path() / "halvoran-shell.log";
        if (fifo) {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        } else {
            fs::create_symlink("/dev/zero", path);
        }
        // symlink_status does not follow the link, so the second round compares the link itself
        // and would notice if it were replaced by a plain file.
        const auto type = fs::symlink_status(path).type();

        // A default std::expected<void, ...> holds success, so the check for failure below passes
        // only if the append really ran and returned an error.
        std::expected<void, std::string> appended;
        ASSERT_TRUE(halvoran::testing::finishes_without_a_fifo_partner(
            path, [&] { appended = append_log_line(path, "line", LOG_ROTATE_BYTES); }));
        EXPECT_FALSE(appended) << "the log does not write into a special file";

        // The result is dropped because either outcome is accepted here; what counts is that the
        // call returns.
        ASSERT_TRUE(halvoran::testing::finishes_without_a_fifo_partner(
            path, [&] { (void)prune_log_file(path, NOW_MS); }));

        // The whole write path, retention pass included, on the log and on its old file.
        const auto old = old_log_path(path);
        if (fifo) {
            ASSERT_EQ(::mkfifo(old.c_str(), 0600), 0);
        } else {
            fs::create_symlink("/dev/zero", old);
        }
        ASSERT_TRUE(halvoran::testing::finishes_without_a_fifo_partner(path, [&] {
            ShellLog log(path, [] { return NOW_MS; });
            log.write("info", "shell.start", "first");
            log.wait_for_retention_pass();
            // A refused append is an ordinary failure and leaves the log in use, unlike an
            // exception inside the lock, which silences it.
            EXPECT_FALSE(log.broken());
        }));
        EXPECT_EQ(fs::symlink_status(path).type(), type);
        EXPECT_EQ(fs::symlink_status(old).type(), type);
        // Collects the names of entries other than the log and its old file; an empty list means
        // neither appending nor pruning left anything behind.
        EXPECT_EQ(std::vector<std::string>(), [&] {
            std::vector<std::string> extra;
            for (const auto& entry : fs::directory_iterator(dir.path())) {
                const auto name = entry.path().filename().string();
                if (name != path.filename() && name != old.filename()) extra.push_back(name);
            }
            return extra;
        }()) << "no temporary file is left";
    }
}
#endif

// Each case prunes at cutoff C and compares the whole file. A line with a valid date is judged by
// it, one without shares the fate of the line before, and undated lines at the top are judged by
// the file's modification time.
TEST(ShellLog, RetentionKeepsLinesFromTheCutoffOn) {
    constexpr uint64_t C = NOW_MS - 7 * DAY_MS;
    // The time stamp is passed as text so that values such as -5 or 1.5 can be put in unquoted.
    const auto json_line = [](std::string_view ts) {
        return fmt::format(R"({{"ts_unix_ms":{},"level":"info","component":"desktop-shell",)"
                           R"("event":"e","message":"m"}})"
                           "\n",
                           ts);
    };
    const std::string at_cutoff = json_line(std::to_string(C));
    const std::string before_cutoff = json_line(std::to_string(C - 1));
    // C is 1,749,395,200,000, a whole number of seconds, so this line is dated 1749395200, exactly
    // at the cutoff, and stays. The next one is dated 1749395199 and goes, which also shows that a
    // leading plus is accepted.
    const std::string seconds_new = fmt::format("{} plain line\n", C / 1000);
    const std::string seconds_old = fmt::format("+{} plain line\n", C / 1000 - 1);
    // Three-byte characters over several of the pass's 64 KiB reads, so that some of them
    // fall across a read boundary whatever the line's offset.
    std::string long_line = "x";
    while (long_line.size() <= 4 * LOG_PRUNE_LINE_MAX_BYTES) long_line += "\xe2\x82\xac";
    long_line += "\n";
    struct RetentionCase {
        const char* label;
        uint64_t mtime;
        std::string text;
        std::string kept;
    };
    // In the second case the lines dated -5 and 1.5 and the one without a date go with the dropped
    // line above them, while the same -5 line stays once it follows at_cutoff. The two "top" cases
    // differ from each other by 1 ms of file time around the cutoff, and there the dated line
    // below gets the opposite verdict.
    const std::vector<RetentionCase> cases = {
        {"ts at the cutoff kept, one before dropped", NOW_MS, at_cutoff + before_cutoff, at_cutoff},
        {"negative, fractional and missing ts follow the line before", NOW_MS,
         before_cutoff + json_line("-5") + json_line("1.5") + "{\"level\":\"x\"}\n" + at_cutoff +
             json_line("-5"),
         at_cutoff + json_line("-5")},
        {"ten-digit Unix seconds date a plain line", NOW_MS,
         seconds_old + "continued\n" + seconds_new + "continued\n", seconds_new + "continued\n"},
        {"three digits or a lone plus are no date", NOW_MS,
         at_cutoff + "123 word\n+\n" + before_cutoff + "123 word\n+\n",
         at_cutoff + "123 word\n+\n"},
        {"undated top lines follow an old file time", C - 1, "top\n" + at_cutoff, at_cutoff},
        {"undated top lines follow a recent file time", C, "top\n" + before_cutoff, "top\n"},
        {"a last piece without a line feed", NOW_MS, before_cutoff + "tail", ""},
        {"a line longer than the pass reads whole goes by its first word", NOW_MS,
         seconds_old + long_line + at_cutoff + long_line, at_cutoff + long_line},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const auto path = dir.path() / "halvoran-shell.log";
        write_text(path, c.text);
        // Has to come after write_text, since writing sets the file time to the present.
        set_mtime_ms(path, c.mtime);
        ASSERT_TRUE(prune_log_file(path, C));
        EXPECT_EQ(read_text(path), c.kept);
        // A log that loses all its lines stays as an empty file, as in the "tail" case.
        EXPECT_TRUE(fs::exists(path));
    }
}

TEST(ShellLog, RetentionLeavesUntouchedFilesAlone) {
    TempDir dir;
    constexpr uint64_t C = NOW_MS - 7 * DAY_MS;
    const auto kept = dir.path() / "kept.log";
    // The line's own date is recent, so it stays although the file time set below lies a day
    // before the cutoff.
    write_text(kept, fmt::format("{} recent\n", NOW_MS / 1000));
    set_mtime_ms(kept, C - DAY_MS);  // old time, so a rewrite would show
    const auto before = fs::last_write_time(kept);
    ASSERT_TRUE(prune_log_file(kept, C));
    // Equal contents would not rule out a rewrite with the same bytes; an unchanged file time
    // does.
    EXPECT_EQ(fs::last_write_time(kept), before);

    // Text that is not UTF-8 is never cut back.
    const auto binary = dir.path() / "binary.log";
    // The date is 100 seconds before the cutoff, so the line would go if the text were valid. The
    // byte 0xFF never occurs in UTF-8, and the pass has to report failure and keep the file.
    const auto not_utf8 = fmt::format("{} old\xff\n", C / 1000 - 100);
    write_text(binary, not_utf8);
    EXPECT_FALSE(prune_log_file(binary, C));
    EXPECT_EQ(read_text(binary), not_utf8);
    // Also where the bad byte lies inside a line too long to be read whole.
    const auto bad_long_line = fmt::format("{} old\n{}\xff\n", C / 1000 - 100,
                                           std::string(3 * LOG_PRUNE_LINE_MAX_BYTES, 'y'));
    write_text(binary, bad_long_line);
    EXPECT_FALSE(prune_log_file(binary, C));
    EXPECT_EQ(read_text(binary), bad_long_line);
    // A pass that gives up must not leave its partly written copy behind.
    EXPECT_FALSE(fs::exists(temporary_path_for(binary)));

    // Where there is no file there is nothing to prune, and that counts as success.
    EXPECT_TRUE(prune_log_file(dir.path() / "missing.log", C));
}

TEST(ShellLog, RetentionRunsOnTheFirstLineThenHourly) {
    TempDir dir;
    const auto path = dir.path() / "halvoran-shell.log";
    const auto old = dir.path() / "halvoran-shell.log.old";
    // Eight days old, so a pass drops it and its absence shows that one has run.
    const std::string stale = fmt::format("{} stale\n", (NOW_MS - 8 * DAY_MS) / 1000);
    write_text(path, stale);
    write_text(old, stale);

    uint64_t now = NOW_MS;
    // The clock reads the local variable by reference, so assigning to now moves the log's time.
    ShellLog log(path, [&now] { return now; });
    const auto write_and_settle = [&log](std::string_view event) {
        log.write("info", event, "");
        // Without the wait, a count taken after the write could still include lines that a running
        // pass is about to drop.
        log.wait_for_retention_pass();
    };
    write_and_settle("first");
    EXPECT_EQ(read_lines(path).size(), 1u) << "the first line prunes";
    // The old file is pruned in the same pass and emptied, not deleted.
    EXPECT_EQ(fs::file_size(old), 0u);

    const auto append_stale = [&] {
        std::ofstream(path, std::ios::binary | std::ios::app) << stale;
    };
    append_stale();
    now = NOW_MS + 60'000;
    write_and_settle("a_minute_later");
    // The line "first", the stale line put in from outside and the new one.
    EXPECT_EQ(read_lines(path).size(), 3u) << "no pass within the hour";

    now = NOW_MS + LOG_PRUNE_INTERVAL_MS - 1;
    write_and_settle("almost");
    EXPECT_EQ(read_lines(path).size(), 4u);

    // The interval counts from the last pass and its end is included: 1 ms earlier no pass ran,
    // now one does. Four lines and the new one make five, and the stale one goes.
    now = NOW_MS + LOG_PRUNE_INTERVAL_MS;
    write_and_settle("an_hour_later");
    EXPECT_EQ(read_lines(path).size(), 4u) << "the stale line went, the new one came";
    // The count is the same as before this write, so the text is searched to show which line went.
    EXPECT_EQ(read_text(path).find("stale"), std::string::npos);
}

// A process killed in the middle of a line leaves the file without its last line feed. The next
// process's start line, which also starts the retention pass, must neither be joined to that
// piece nor go with it when the pass drops it.
TEST(ShellLog, TheStartLineAfterAnUnfinishedLineStandsOnItsOwn) {
    const auto json_line = [](uint64_t ts, std::string_view event) {
        return serialize_log_line(ts, "info", event, "") + "\n";
    };
    // Breaks off inside the key "component" with no closing brace or line feed, as a write cut
    // short would.
    const auto unfinished = [](uint64_t ts) {
        return fmt::format(R"({{"ts_unix_ms":{},"level":"info","compo)", ts);
    };
    const uint64_t old_ms = NOW_MS - 8 * DAY_MS;
    const uint64_t recent_ms = NOW_MS - DAY_MS;
    struct UnfinishedCase {
        const char* label;
        std::string before;
        std::string after;  // what the file holds once the pass has run
    };
    const std::string start = json_line(NOW_MS, "shell_start");
    // In the first case the append has to end the broken piece before adding the start line. The
    // pass then sees the old line, the piece and the start line as three lines, drops two and
    // keeps the last. Joined together, the start line would have gone with the piece.
    const std::vector<UnfinishedCase> cases = {
        {"an old unfinished line goes, the start line stays",
         json_line(old_ms, "old") + unfinished(old_ms), start},
        {"a recent unfinished line stays on a line of its own",
         json_line(recent_ms, "recent") + unfinished(recent_ms),
         json_line(recent_ms, "recent") + unfinished(recent_ms) + "\n" + start},
        {"a file that is one unfinished line", unfinished(recent_ms),
         unfinished(recent_ms) + "\n" + start},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const auto path = dir.path() / "halvoran-shell.log";
        write_text(path, c.before);
        // Fixes the time by which undated lines at the top are judged, so the result does not
        // depend on when the test runs.
        set_mtime_ms(path, recent_ms);
        {
            ShellLog log(path, [] { return NOW_MS; });
            log.write("info", "shell.start", "");
            log.wait_for_retention_pass();
        }
        EXPECT_EQ(read_text(path), c.after);
    }

    // A line feed is put in front only where one is missing.
    TempDir dir;
    const auto path = dir.path() / "halvoran-shell.log";
    // The other side of the rule: a file that already ends in a line feed gets no blank line, nor
    // does an empty file, which has no last byte to look at.
    write_text(path, "whole\n");
    ASSERT_TRUE(append_log_line(path, "next", LOG_ROTATE_BYTES));
    EXPECT_EQ(read_text(path), "whole\nnext\n");
    write_text(path, "");
    ASSERT_TRUE(append_log_line(path, "first", LOG_ROTATE_BYTES));
    EXPECT_EQ(read_text(path), "first\n");
}

// The pass reads without the log lock, so lines keep coming while it runs: those appended after
// its scan (and a rotation in the middle of it) must survive its final step.
TEST(ShellLog, RetentionPassLosesNoLineWrittenWhileItRuns) {
    const auto json_line = [](uint64_t ts, std::string_view event) {
        return serialize_log_line(ts, "info", event, "") + "\n";
    };
    const std::string old_line = json_line(NOW_MS - 8 * DAY_MS, "old");
    // Carries no date, so it has to go with the old line above it.
    const std::string continuation = "  continuation of the old line\n";
    const std::string recent_line = json_line(NOW_MS - DAY_MS, "recent");
    struct DuringPassCase {
        const char* label;
        bool rotate;
    };
    for (const auto& c : {DuringPassCase{"a line appended after the scan", false},
                          DuringPassCase{"a rotation after the scan", true}}) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const auto path = dir.path() / "halvoran-shell.log";
        const auto old = old_log_path(path);
        write_text(path, old_line + continuation + recent_line);
        write_text(old, old_line + recent_line);

        // The hook needs the log, but the log is built from the options that hold the hook. The
        // pointer is set before the first write, which is what starts a pass.
        ShellLog* self = nullptr;
        int scans = 0;
        ShellLogOptions options;
        options.clock = [] { return NOW_MS; };
        options.after_scan = [&] {
            // The hook runs once per scanned file. Without this guard the scan of the old file
            // would write a second "during.pass" line and break the exact comparison below.
            if (++scans != 1) return;  // only while the pass holds the current file's scan
            if (c.rotate) {
                // Goes straight into the file, past the log, and brings it over the rotation
                // limit. The write that follows then moves the file aside while the pass still
                // holds its scan of it.
                std::ofstream(path, std::ios::binary | std::ios::app)
                    << std::string(LOG_ROTATE_BYTES, 'r') << '\n';
            }
            // Works because the pass does not hold the log lock at this point; a write from inside
            // the lock would silence the log instead.
            self->write("info", "during.pass", "");
        };
        ShellLog log(path, options);
        self = &log;
        log.write("info", "trigger", "");
        log.wait_for_retention_pass();

        const auto current = read_text(path);
        const auto previous = read_text(old);
        // After a rotation the surviving lines may be in either file, so they are looked for in
        // both together.
        const auto all = previous + current;
        EXPECT_EQ(all.find("\"old\""), std::string::npos) << "the old lines go";
        EXPECT_EQ(all.find("continuation"), std::string::npos) << "and what follows them";
        EXPECT_NE(all.find("\"recent\""), std::string::npos);
        EXPECT_NE(all.find("\"trigger\""), std::string::npos);
        EXPECT_NE(current.find("\"during_pass\""), std::string::npos)
            << "the line written during the pass is in the current file";
        if (!c.rotate) {
            // Without a rotation the order is certain: the kept line, the one that started the
            // pass, then the one added after the scan.
            EXPECT_EQ(current, recent_line + json_line(NOW_MS, "trigger") +
                                   json_line(NOW_MS, "during_pass"));
            EXPECT_EQ(previous, recent_line);
        }
        EXPECT_FALSE(fs::exists(temporary_path_for(path)));
        EXPECT_FALSE(fs::exists(temporary_path_for(old)));
    }
}

// A log of tens of megabytes: the pass must neither hold up the line that started it (the start
// line of set-up) nor read the file into memory as a whole.
TEST(ShellLog, RetentionOfAHugeLogDoesNotHoldUpTheCaller) {
    TempDir dir;
    const auto path = dir.path() / "halvoran-shell.log";
    constexpr std::size_t MIB = 1024 * 1024;
    constexpr std::size_t HUGE_BYTES = 64 * MIB; /* 64 MiB */
    {
        std::string block;
        // Dated 30 days back, so the pass has to drop every line of it.
        const std::string line = fmt::format("{} an old line of a huge log {}\n",
                                             (NOW_MS - 30 * DAY_MS) / 1000, std::string(40, 'z'));
        while (block.size() + line.size() <= MIB) block += line;
        std::ofstream out(path, std::ios::binary);
        // Writes whole blocks of just under 1 MiB until the total reaches 64 MiB, so no line is
        // cut and the test itself never holds the full text in memory.
        for (std::size_t written = 0; written < HUGE_BYTES; written += block.size()) out << block;
    }

    // Atomic because the test thread and the thread that runs the pass share both flags.
    std::atomic<bool> checked{false};
    std::atomic<bool> waited_in_vain{false};
    ShellLogOptions options;
    options.clock = [] { return NOW_MS; };
    // Holds the pass before its final step until the caller has looked at the file, so the
    // check below does not depend on how fast the scan is. A pass that ran inside write() would
    // wait here in vain.
    options.after_scan = [&] {
        // Gives up after 1000 waits of 10 ms, about 10 seconds, so a pass that blocks the caller
        // shows as a failed check and not as a hang.
        for (int i = 0; i < 1000 && !checked.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        waited_in_vain = !checked.load();
    };
    const auto old = old_log_path(path);
    {
        ShellLog log(path, options);
        // The line first moves the oversized file aside, where the pass then finds it.
        log.write("info", "shell.start", "first line");
        std::error_code ec;
        // The old file still has its full size here, so write() came back before the pass had cut
        // it down.
        EXPECT_GE(fs::file_size(old, ec), HUGE_BYTES) << "write() waited for the retention pass";
        checked = true;
        log.wait_for_retention_pass();
    }
    EXPECT_FALSE(waited_in_vain.load());
    const auto lines = read_lines(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("first line"), std::string::npos);
    EXPECT_EQ(fs::file_size(old), 0u) << "every line of the huge log was old";
    EXPECT_FALSE(fs::exists(temporary_path_for(old)));
}

TEST(ShellLog, ConcurrentWritersLoseNoLine) {
    TempDir dir;
    const auto path = dir.path() / "halvoran-shell.log";
    // Without a clock argument the log uses its default one; the checks below therefore leave the
    // time stamp alone.
    ShellLog log(path);
    constexpr int THREADS = 8;
    constexpr int LINES = 1000;
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) {
        writers.emplace_back([&log, t] {
            for (int i = 0; i < LINES; ++i)
                log.write("info", "load.test", fmt::format("t={} i={}", t, i));
        });
    }
    for (auto& w : writers) w.join();

    std::vector<std::string> lines;
    // The old file comes first because its lines were written earlier. If the log rotated under
    // load, each thread's numbers still run on from one file into the next.
    for (const auto& file : {old_log_path(path), path}) {
        if (!fs::exists(file)) continue;
        auto more = read_lines(file);
        lines.insert(lines.end(), more.begin(), more.end());
    }
    ASSERT_EQ(lines.size(), static_cast<size_t>(THREADS * LINES));
    std::vector<int> next(THREADS, 0);
    for (const auto& line : lines) {
        expect_log_line_shape(line);
        const auto message = nlohmann::json::parse(line)["message"].get<std::string>();
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(message.c_str(), "t=%d i=%d", &t, &i), 2) << message;
        ASSERT_TRUE(t >= 0 && t < THREADS);
        // Expecting the next number for each thread catches a lost, doubled or reordered line; how
        // the threads interleave is left open.
        EXPECT_EQ(i, next[t]) << "each thread's lines arrive in its own order";
        next[t] = i + 1;
    }
}

// Another shell process (a second start about to hand over) appends to the same file without our
// lock: each line still arrives whole, and neither writer shuts the other out.
TEST(ShellLog, TwoProcessesAppendingToOneFileKeepTheirLinesWhole) {
    TempDir dir;
    const auto path = dir.path() / "halvoran-shell.log";
    // Two objects on one path stand for two processes: each has a lock of its own, so nothing
    // inside the program orders their writes.
    ShellLog first(path, [] { return NOW_MS; });
    ShellLog second(path, [] { return NOW_MS; });
    constexpr int LINES = 500;
    // Longer lines make a torn or mixed write more likely to show. The total still has to stay
    // below the rotation limit, since only the current file is read afterwards.
    const std::string padding(300, 'p');
    auto writer = [&](ShellLog& log, int who) {
        for (int i = 0; i < LINES; ++i)
            log.write("info", "load.test", fmt::format("w={} i={} {}", who, i, padding));
    };
    std::thread a(writer, std::ref(first), 0);
    std::thread b(writer, std::ref(second), 1);
    a.join();
    b.join();
    first.wait_for_retention_pass();
    second.wait_for_retention_pass();

    const auto lines = read_lines(path);
    // The time stamps equal the clock, so neither log's retention pass has a line to drop and all
    // 1000 must be there.
    ASSERT_EQ(lines.size(), static_cast<size_t>(2 * LINES));
    int counts[2] = {0, 0};
    for (const auto& line : lines) {
        expect_log_line_shape(line);
        const auto message = nlohmann::json::parse(line)["message"].get<std::string>();
        int who = -1, i = -1;
        ASSERT_EQ(std::sscanf(message.c_str(), "w=%d i=%d", &who, &i), 2) << message;
        ASSERT_TRUE(who == 0 || who == 1);
        EXPECT_EQ(i, counts[who]++);
    }
}

TEST(ShellLog, FailureInsideTheLockSilencesTheLog) {
    TempDir dir;
    const auto path = dir.path() / "halvoran-shell.log";
    bool fail = false;
    // The log calls its clock while it holds the lock, so throwing here places the failure inside
    // the locked part.
    ShellLog log(path, [&fail]() -> uint64_t {
        if (fail) throw std::runtime_error("clock failed");
        return NOW_MS;
    });
    log.write("info", "before", "");
    fail = true;
    log.write("info", "during", "");  // must neither crash nor hang
    // The clock works again from here on, yet "after" must not appear: once broken, the log stays
    // silent.
    fail = false;
    log.write("info", "after", "");
    EXPECT_TRUE(log.broken());
    const auto lines = read_lines(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"event\":\"before\""), std::string::npos);
}

TEST(ShellLog, NestedWriteFromInsideTheLockDoesNotDeadlock) {
    TempDir dir;
    const auto path = dir.path() / "halvoran-shell.log";
    ShellLog* self = nullptr;
    // Stands for the panic hook logging on the thread that holds the lock.
    ShellLog log(path, [&self] {
        // Runs on the thread that is inside the outer write, where waiting for the lock would
        // never end. The nested call has to notice this and give up.
        self->write("error", "shell.panic", "nested");
        return NOW_MS;
    });
    // Must come before the first write, because the clock dereferences the pointer.
    self = &log;
    log.write("info", "outer", "");
    EXPECT_TRUE(log.broken());
    log.write("info", "later", "");
    // Whether the outer line reaches the file is left open, so the file may be missing. What is
    // pinned is that neither the nested nor the later line is in it.
    const auto text = fs::exists(path) ? read_text(path) : std::string();
    EXPECT_EQ(text.find("later"), std::string::npos);
    EXPECT_EQ(text.find("nested"), std::string::npos);
}

#ifndef _WIN32
// The process-wide log is opened once per process, so these run in a child process.
class GlobalShellLog : public ::testing::Test {
  protected:
    // The child runs the statement straight after the fork, so it shares the parent's paths.
    void SetUp() override {
        // The style is a flag for the whole test program, so the old value is kept and put back in
        // TearDown; otherwise later death tests would run in this style too.
        previous_style_ = GTEST_FLAG_GET(death_test_style);
        GTEST_FLAG_SET(death_test_style, "fast");
    }
    void TearDown() override { GTEST_FLAG_SET(death_test_style, previous_style_); }

  private:
    std::string previous_style_;
};

TEST_F(GlobalShellLog, OpensOnceAndRecordsStartErrorsAndPanics) {
    TempDir dir;
    // Neither directory exists yet, so opening the log has to create both levels.
    const auto log_dir = dir.path() / "state" / "logs";
    const auto log_file = log_dir / "halvoran-shell.log";
    const auto fake_home = dir.path() / "home";
    // The child's exit code tells which step failed: 3 for a log active too early, 4 for a failed
    // opening, 5 for a wrong path. It leaves through _Exit, which runs no destructors, so the
    // TempDir it shares with the parent is not deleted before the parent reads it. The text at the
    // end is matched against the child's stderr.
    EXPECT_EXIT(
        {
            ::setenv("HOME", fake_home.c_str(), 1);
            log_event("info", "too.early", "dropped");
            if (shell_log_path() || fs::exists(dir.path() / "state")) std::_Exit(3);
            if (!init_shell_log(log_dir, "0.2.193", "linux", "WebKitGTK 2.50.6")) std::_Exit(4);
            init_shell_log(dir.path() / "other", "9", "x", "y");
            if (shell_log_path() != log_file) std::_Exit(5);
            report_shell_error(fmt::format("cannot open {}/file", fake_home.string()));
            // A forked child has none of the task pool's threads, so the task boundary's guard is
            // called the way a pool thread calls it.
            std::thread([] { report_panic("task", "task boom"); }).join();
            for (int i = 0; i < 500 && read_text(log_file).find("shell_panic") == std::string::npos;
                 ++i) {
                // At most 500 waits of 10 ms, so about 5 seconds. If the panic line never comes,
                // the child still exits with 0 and the parent's line count fails.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "cannot open <user-home>/file");

    // The second opening names this directory; it must have no effect at all, not even creating
    // it.
    EXPECT_FALSE(fs::exists(dir.path() / "other"));
    EXPECT_EQ(mode_of(dir.path() / "state"), 0700u);
    EXPECT_EQ(mode_of(log_dir), 0700u);
    EXPECT_EQ(mode_of(log_file), 0600u);
    const auto lines = read_lines(log_file);
    // Start, error and panic. The event logged before the opening was dropped, not kept for later.
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines) expect_log_line_shape(line);
    const auto start = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(start["level"], "info");
    EXPECT_EQ(start["event"], "shell_start");
    EXPECT_EQ(start["message"], shell_start_message("0.2.193", "linux", "WebKitGTK 2.50.6"));
    const auto error = nlohmann::json::parse(lines[1]);
    EXPECT_EQ(error["event"], "shell_error");
    // The home directory is replaced in the file as well as on stderr, which the child's output
    // check covers.
    EXPECT_EQ(error["message"], "cannot open <user-home>/file");
    const auto panic = nlohmann::json::parse(lines[2]);
    EXPECT_EQ(panic["level"], "error");
    EXPECT_EQ(panic["event"], "shell_panic");
    EXPECT_NE(panic["message"].get<std::string>().find("task boom"), std::string::npos);
}

TEST_F(GlobalShellLog, PathIsEmptyOnceTheLogHasGoneSilent) {
    TempDir dir;
    EXPECT_EXIT(
        {
            static std::atomic<bool> fail{false};
            ShellLogOptions options;
            options.clock = []() -> uint64_t {
                // The flag is static, so the lambda can use it without a capture that would have
                // to outlive the block.
                if (fail.load()) throw std::runtime_error("clock failed");
                return NOW_MS;
            };
            if (!init_shell_log(dir.path(), "0.2.193", "linux", "test", std::move(options))) {
                // Codes 3 to 5 again tell the steps apart: opening failed, wrong path while the
                // log works, path still reported after the failure. The parent also expects the
                // exception's text on stderr.
                std::_Exit(3);
            }
            if (shell_log_path() != dir.path() / "halvoran-shell.log") std::_Exit(4);
            fail = true;
            log_event("info", "fails.inside.the.lock", "");
            if (shell_log_path()) std::_Exit(5);  // the log writes nothing more
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "clock failed");
}

TEST_F(GlobalShellLog, UncaughtExceptionInAThreadIsLoggedBeforeTheAbort) {
    TempDir dir;
    const auto log_file = dir.path() / "halvoran-shell.log";
    // An exception that leaves a thread's function calls std::terminate, so join never returns and
    // the child dies by SIGABRT. The panic line must be on disk by then, as nothing runs after the
    // abort.
    EXPECT_EXIT(
        {
            init_shell_log(dir.path(), "0.2.193", "linux", "test");
            std::thread([] { throw std::runtime_error("thread boom\nsecond line"); }).join();
        },
        ::testing::KilledBySignal(SIGABRT), "");

    const auto lines = read_lines(log_file);
    // The start line and the panic line.
    ASSERT_EQ(lines.size(), 2u);
    const auto panic = nlohmann::json::parse(lines[1]);
    EXPECT_EQ(panic["event"], "shell_panic");
    const auto message = panic["message"].get<std::string>();
    // The line feed inside the exception's text has become a space, which keeps the entry on one
    // line.
    EXPECT_NE(message.find("thread boom second line"), std::string::npos) << message;
}

#endif

TEST(ShellLog, UnixTimeSecondsFollowsTheWallClock) {
    // Read before the call and cut to whole seconds, so it is a lower bound for the result as long
    // as the system clock is not set back.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const auto secs = unix_time_secs();
    EXPECT_GE(secs, static_cast<uint64_t>(before));
    // Two seconds of slack cover a second that turns over between the two readings and a slow
    // machine.
    EXPECT_LE(secs, static_cast<uint64_t>(before) + 2);
}
