/*
 * Checks how the two update hand-off records are written, parsed, judged and consumed, on real
 * files in temporary folders. The writers turn a state into JSON, the parsers accept or refuse
 * text by its shape alone, and the validity functions then compare schema, version and age with
 * values the caller passes in. Consuming joins these steps and removes the file, so one start at
 * most acts on a record. The later tests put that under strain with parallel threads, with objects
 * that are not regular files, and with competing processes.
 */
#include "services/handoff_files.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "unit/test_support.h"

namespace halvoran::core {
namespace {

namespace fs = std::filesystem;
using halvoran::testing::read_text;
using halvoran::testing::TempDir;
using halvoran::testing::write_text;

// The version the reader claims to run. A record is valid for it on an exact match, so neither a
// lower patch level nor a trailing space passes.
constexpr std::string_view RUNNING = "0.2.193";
// Passed in as the current time, so the limits of the age rule can be tested to the second.
constexpr uint64_t NOW = 1'800'000'000;

// Builds the text by hand so that tests can also produce records the writer would not. The extra
// text is pasted in unchanged before the closing brace, so it must be empty or start with a comma.
// Doubled braces in the format stand for literal ones.
std::string window_json(uint64_t created, std::string_view extra = R"(,"x":10,"y":20)",
                        std::string_view version = RUNNING) {
    return fmt::format(
        R"({{"schema":"halvoran.desktop-update-window/v1","target_version":"{}","created_unix":{},)"
        R"("visible":true,"minimized":false,"focused":true{}}})",
        version, created, extra);
}

// Lists the direct entries by name, without descending into folders. Directory order is
// unspecified, so the names are sorted to make two listings comparable.
std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(HandoffFiles, WritersProduceCompactRecordsInKeyOrder) {
    TempDir dir;
    // The nested folder does not exist yet, so the writer has to create it.
    const auto update = dir.path() / "nested" / "desktop-update-handoff.json";
    ASSERT_TRUE(write_update_handoff(update, "0.2.194", 1234));
    EXPECT_EQ(
        read_text(update),
        R"({"schema":"halvoran.desktop-update-handoff/v1","target_version":"0.2.194","created_unix":1234})");

    const auto window = dir.path() / "desktop-update-window.json";
    // An absent position is written as two nulls, whereas an absent origin leaves its key out
    // altogether.
    ASSERT_TRUE(write_window_handoff(window, "0.2.194", 99, {.visible = true}, std::nullopt));
    EXPECT_EQ(
        read_text(window),
        R"({"schema":"halvoran.desktop-update-window/v1","target_version":"0.2.194","created_unix":99,)"
        R"("visible":true,"minimized":false,"focused":false,"x":null,"y":null})");

    // Writes over the existing file, so this also covers replacement. The negative x must survive,
    // as a window can lie left of the primary screen.
    ASSERT_TRUE(write_window_handoff(window, "0.2.193", 100,
                                     {.visible = false,
                                      .minimized = true,
                                      .focused = false,
                                      .position = HandoffWindowPosition{-1920, 40}},
                                     WINDOW_HANDOFF_ORIGIN_RECOVERY));
    EXPECT_EQ(
        read_text(window),
        R"({"schema":"halvoran.desktop-update-window/v1","target_version":"0.2.193","created_unix":100,)"
        R"("visible":false,"minimized":true,"focused":false,"x":-1920,"y":40,"origin":"recovery"})");
    // Nothing but the targets is left behind, and the files are the user's alone.
    EXPECT_EQ(files_in(dir.path()).size(), 2u);
#ifndef _WIN32
    struct stat info {};
    ASSERT_EQ(::stat(window.c_str(), &info), 0);
    // The mask drops the file type bits and keeps the permissions. A file created with default
    // permissions would usually be readable by others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif
}

TEST(HandoffFiles, WriterErrors) {
    // A bare file name has an empty parent path, which is refused instead of being taken as the
    // current folder.
    EXPECT_EQ(write_update_handoff("desktop-update-handoff.json", "1.0.0", 1).error(),
              "the update handoff has no parent directory");
    EXPECT_EQ(
        write_window_handoff("desktop-update-window.json", "1.0.0", 1, {}, std::nullopt).error(),
        "the update window handoff has no parent directory");
    TempDir dir;
    write_text(dir.path() / "file", "x");
    // A regular file stands where the parent folder should be. The system's message varies, so the
    // failure alone is checked.
    EXPECT_FALSE(
        write_update_handoff(dir.path() / "file" / "desktop-update-handoff.json", "1.0.0", 1));
    EXPECT_EQ(update_handoff_path(std::nullopt).error(),
              "Halvoran could not locate its update handoff");
    EXPECT_EQ(window_handoff_path(std::nullopt).error(),
              "Halvoran could not locate its update window handoff");
    EXPECT_EQ(*window_handoff_path(fs::path("/cfg")), fs::path("/cfg/desktop-update-window.json"));
}

TEST(HandoffFiles, ReadersTakeWhatTheWritersWriteAndRefuseTheRest) {
    TempDir dir;
    const auto window = dir.path() / "w.json";
    ASSERT_TRUE(write_window_handoff(window, "0.2.193", 5,
                                     {.focused = true, .position = HandoffWindowPosition{3, 4}},
                                     "recovery"));
    auto record = parse_window_handoff(read_text(window));
    ASSERT_TRUE(record) << record.error();
    EXPECT_TRUE(record->focused);
    EXPECT_EQ(record->x, 3);
    EXPECT_EQ(record->y, 4);
    EXPECT_EQ(record->origin, "recovery");

    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    // Parsing judges shape and number ranges, not meaning. The time cases replace ":0," in the
    // built text, which occurs first at created_unix. 2147483648 is one above the largest signed
    // 32-bit value, so it must be refused and not wrapped.
    const std::vector<Case> cases = {
        {"unknown keys are skipped", window_json(1, R"(,"x":1,"y":2,"later":{"a":[1]})"), true},
        {"null position and null origin read as absent",
         window_json(1, R"(,"x":null,"y":null,"origin":null)"), true},
        {"no position at all", window_json(1, ""), true},
        {"white space after the object", window_json(1) + " \n\t", true},
        {"a repeated key", window_json(1, R"(,"visible":false)"), false},
        {"a text where a boolean goes",
         R"({"schema":"s","target_version":"v","created_unix":1,"visible":"yes","minimized":false,"focused":false})",
         false},
        {"a negative time", window_json(0).replace(window_json(0).find(":0,"), 3, ":-1,"), false},
        {"a fractional time", window_json(0).replace(window_json(0).find(":0,"), 3, ":1.5,"),
         false},
        {"x beyond 32 bits", window_json(1, R"(,"x":2147483648,"y":0)"), false},
        {"a missing required key",
         R"({"schema":"s","target_version":"v","created_unix":1,"visible":true,"minimized":false})",
         false},
        {"anything after the object", window_json(1) + "x", false},
        {"not an object", "[1]", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_window_handoff(c.text).has_value(), c.accepted) << c.name;
    }

    // Key order is free, and the schema "s" passes here: comparing it with the expected name is
    // left to the validity check.
    EXPECT_TRUE(
        parse_update_handoff(R"({"created_unix":7,"target_version":"1","schema":"s","extra":1})"));
    auto wrong = parse_update_handoff(R"({"schema":"s","target_version":1,"created_unix":7})");
    ASSERT_FALSE(wrong);
    // The message names the record type that was expected, which tells the two kinds of hand-off
    // apart in an error.
    EXPECT_NE(wrong.error().find("struct DesktopUpdateHandoff"), std::string::npos)
        << wrong.error();
}

TEST(HandoffFiles, ValidityRule) {
    struct Case {
        const char* name;
        std::string text;
        uint64_t now;
        bool valid;
    };
    // The accepted span runs from 1,800 seconds before now to 60 seconds after it, both ends
    // included. The last two rows guard the unsigned arithmetic: with now at 0, subtracting a
    // creation time of 30 would wrap to a huge age, and with now at UINT64_MAX - 10, adding 60
    // would wrap to 49 and make a record 10 seconds ahead look far too new.
    const std::vector<Case> cases = {
        {"written now", window_json(NOW), NOW, true},
        {"60 s ahead", window_json(NOW + 60), NOW, true},
        {"61 s ahead", window_json(NOW + 61), NOW, false},
        {"1,800 s old", window_json(NOW - 1800), NOW, true},
        {"1,801 s old", window_json(NOW - 1801), NOW, false},
        {"x without y", window_json(NOW, R"(,"x":1)"), NOW, false},
        {"y null beside x", window_json(NOW, R"(,"x":1,"y":null)"), NOW, false},
        {"neither x nor y", window_json(NOW, ""), NOW, true},
        {"one patch level below", window_json(NOW, "", "0.2.192"), NOW, false},
        {"the version with a suffix", window_json(NOW, "", "0.2.193 "), NOW, false},
        {"a clock before 1970 reads as 0", window_json(30), 0, true},
        {"a clock near the end of time does not wrap", window_json(UINT64_MAX), UINT64_MAX - 10,
         true},
    };
    for (const auto& c : cases) {
        auto record = parse_window_handoff(c.text);
        // Each text must parse first, so that a refusal below comes from the validity rule. A lone
        // x is therefore well formed but invalid.
        ASSERT_TRUE(record) << c.name << ": " << record.error();
        EXPECT_EQ(window_handoff_is_valid(*record, RUNNING, c.now), c.valid) << c.name;
    }

    auto other_schema = *parse_window_handoff(window_json(NOW));
    // All else in this record is valid, so the refusal is due to the schema: one kind of hand-off
    // cannot pass for the other.
    other_schema.schema = "halvoran.desktop-update-handoff/v1";
    EXPECT_FALSE(window_handoff_is_valid(other_schema, RUNNING, NOW));
    // The update record follows the same age limit, with 1,800 seconds accepted and 1,801 refused.
    EXPECT_TRUE(update_handoff_is_valid({std::string(UPDATE_HANDOFF_SCHEMA), "0.2.193", NOW - 1800},
                                        RUNNING, NOW));
    EXPECT_FALSE(update_handoff_is_valid(
        {std::string(UPDATE_HANDOFF_SCHEMA), "0.2.193", NOW - 1801}, RUNNING, NOW));
    EXPECT_FALSE(update_handoff_is_valid({std::string(WINDOW_HANDOFF_SCHEMA), "0.2.193", NOW},
                                         RUNNING, NOW));
}

TEST(HandoffFiles, WritersInOneProcessNeverShareATemporaryFile) {
    // The install flow and the watchdog may write the window hand-off at the same moment: with
    // one temporary name per process, one writer's rename would take the other's half-written
    // file, or find its own gone.
    TempDir dir;
    const auto target = dir.path() / "desktop-update-window.json";
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                // The position carries the thread and the round, so the competing records differ
                // in content.
                const WindowHandoffState state{.visible = true,
                                               .position = HandoffWindowPosition{t, i}};
                // Counted in an atomic because gtest assertions would report up to 400 separate
                // failures, and four threads share the counter.
                if (!write_window_handoff(target, RUNNING, NOW, state, std::nullopt)) ++failures;
            }
        });
    }
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(failures.load(), 0);
    // Which writer came last is open, but its record must be whole.
    EXPECT_TRUE(parse_window_handoff(read_text(target)));
    // A single entry means that no temporary file outlived its writer.
    EXPECT_EQ(files_in(dir.path()).size(), 1u);
}

TEST(HandoffFiles, ConsumingTakesTheFileAwayWhetherValidOrNot) {
    TempDir dir;
    const auto target = dir.path() / "desktop-update-window.json";

    // A missing file is the ordinary case of a start without an update: no record, and nothing
    // created on the way.
    EXPECT_FALSE(consume_window_handoff(target, RUNNING, NOW));
    EXPECT_TRUE(files_in(dir.path()).empty());

    for (const auto& [text, valid] :
         std::vector<std::pair<std::string, bool>>{{window_json(NOW), true},
                                                   {window_json(NOW - 1801), false},
                                                   {"{not json", false},
                                                   {window_json(NOW, R"(,"x":5)"), false}}) {
        // The file is planted anew in each round, since the round before took it away. The last
        // text parses but has x without y, so it fails at the validity check.
        write_text(target, text);
        EXPECT_EQ(consume_window_handoff(target, RUNNING, NOW).has_value(), valid) << text;
        // An empty folder also rules out a leftover under the name the file is moved to while
        // being consumed.
        EXPECT_TRUE(files_in(dir.path()).empty()) << text;
    }
}

// Something else at the hand-off's name is not a hand-off: it is refused where it is, not moved
// to a consuming name that nothing would ever remove (a directory with entries cannot be deleted
// by the consumer), and whatever a link points to is not touched.
TEST(HandoffFiles, WhatIsNotARegularFileIsRefusedInPlace) {
    struct Planted {
        std::string name;
        std::function<void(const fs::path& target)> plant;
        std::function<void(const fs::path& target)> check;
    };
    const std::vector<Planted> cases = {
        {"directory with entries",
         [](const fs::path& target) {
             fs::create_directory(target);
             write_text(target / "inner.json", window_json(NOW));
         },
         [](const fs::path& target) {
             EXPECT_EQ(read_text(target / "inner.json"), window_json(NOW));
         }},
        {"empty directory", [](const fs::path& target) { fs::create_directory(target); },
         [](const fs::path& target) { EXPECT_TRUE(fs::is_directory(target)); }},
#ifndef _WIN32
        {"link to a valid hand-off",
         [](const fs::path& target) {
             write_text(target.parent_path() / "elsewhere.json", window_json(NOW));
             // The relative target is resolved from the link's own folder. It leads to a valid
             // record, so a consumer that followed the link would succeed and fail this test.
             fs::create_symlink("elsewhere.json", target);
         },
         [](const fs::path& target) {
             EXPECT_TRUE(fs::is_symlink(target));
             EXPECT_EQ(read_text(target.parent_path() / "elsewhere.json"), window_json(NOW));
         }},
        {"FIFO", [](const fs::path& target) { ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0); },
         [](const fs::path& target) {
             // symlink_status looks at the entry without opening it. Opening a FIFO for reading
             // normally blocks until a writer appears, so a consumer that did so would hang here.
             EXPECT_EQ(fs::symlink_status(target).type(), fs::file_type::fifo);
         }},
#endif
    };
    for (const auto& c : cases) {
        // The checks inside the lambdas do not know their case, so the trace adds its name to
        // their failures.
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto target = dir.path() / "desktop-update-window.json";
        c.plant(target);
        // Taken after planting, so the listing includes helpers such as elsewhere.json.
        const auto before = files_in(dir.path());

        EXPECT_FALSE(consume_window_handoff(target, RUNNING, NOW));
        EXPECT_EQ(files_in(dir.path()), before) << "nothing renamed, nothing removed";
        c.check(target);
        // A second start finds it just the same.
        EXPECT_FALSE(consume_window_handoff(target, RUNNING, NOW));
        EXPECT_EQ(files_in(dir.path()), before);
    }
}

#ifndef _WIN32
TEST(HandoffFiles, OfTwentyProcessesExactlyOneConsumesTheHandoff) {
    TempDir dir;
    const auto target = dir.path() / "desktop-update-window.json";
    // Written before the forks, so all children compete for the same valid record.
    ASSERT_TRUE(write_window_handoff(target, RUNNING, NOW, {.visible = true}, std::nullopt));

    // The children wait on one pipe, so they all start the race together.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 20; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // Each child drops its copy of the write end. The read reports end of file once no process
        // holds that end, so a single copy kept open would leave the children waiting forever.
        if (pid == 0) {
            ::close(gate[1]);
            char byte;
            // The gate opens with a byte or with the parent's end closed: either starts the race.
            if (::read(gate[0], &byte, 1) < 0) {
            }
            // The exit status carries the result to the parent, 0 for the consumer. _exit ends the
            // child without running destructors, so its copy of TempDir cannot delete the folder
            // while the others still race.
            _exit(consume_window_handoff(target, RUNNING, NOW) ? 0 : 1);
        }
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    int consumers = 0;
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child killed by a signal has no exit status, and must not be counted as one that
        // merely lost the race.
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 0) ++consumers;
    }
    // Two would mean the same record was acted on twice, and none that the race lost it.
    EXPECT_EQ(consumers, 1);
    EXPECT_TRUE(files_in(dir.path()).empty());
}
#endif

}  // namespace
}  // namespace halvoran::core
