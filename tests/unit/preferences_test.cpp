/*
 * Checks reading, writing and changing the desktop preferences on a POSIX system. A load tries the
 * file, then its backup, then the defaults; a save goes through a temporary name and must leave
 * the last good copy in place when it fails. Each test works in its own temporary directory and
 * blocks one step at a time with a bad text, a special file, a directory or file modes.
 * plain_terminal_flag is shared by the whole process, so the tests that change it set it back to
 * false.
 */
#include "services/preferences.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "unit/test_support.h"

#include "core/atomic_write.h"

using namespace halvoran::core;
namespace fs = std::filesystem;

using halvoran::testing::read_text;
using halvoran::testing::TempDir;
using halvoran::testing::write_text;

namespace {

// Lists everything in the directory, so a forgotten temporary or backup file shows up. The order
// of a directory walk is not defined, hence the sort before names are compared.
std::vector<std::string> file_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

uint64_t mode_of(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    // The mask keeps the permission bits and drops the file type, so the result compares directly
    // with a value such as 0700.
    return info.st_mode & 07777;
}

// Every field differs from its default, so a result equal to this one cannot have come from the
// defaults, not even in part.
DesktopPreferences custom() {
    DesktopPreferences p;
    p.window_residency_notice_version = 1;
    p.language = "zh-CN";
    p.effective_locale = "zh-CN";
    p.plain_terminal = true;
    p.show_in_dock = false;
    return p;
}

}  // namespace

TEST(Preferences, ReaderAcceptsAndRejects) {
    DesktopPreferences only_en;
    only_en.language = "en";
    DesktopPreferences max_version;
    max_version.window_residency_notice_version = 4294967295u;
    DesktopPreferences array_two;
    array_two.window_residency_notice_version = 3;
    array_two.language = "en";

    struct ReaderCase {
        const char* label;
        std::string text;
        std::optional<DesktopPreferences> expected;  // none: unreadable
    };
    // The reader takes an object or an array. The array is positional in the writer's field order:
    // [3,"en"] sets the version to 3 and the language to "en" and leaves the rest at the defaults,
    // while a sixth element is refused. Unknown keys are skipped, but a repeated key makes the
    // whole text unreadable, even inside an unknown value. The version must be an integer from 0
    // to 4294967295, so 1.0 is refused as well.
    const std::vector<ReaderCase> cases = {
        {"empty object: defaults", "{}", DesktopPreferences{}},
        {"one key, the rest defaults", R"({"language":"en"})", only_en},
        {"all keys", write_preferences(custom()), custom()},
        {"unknown keys are skipped", R"({"language":"en","later":{"x":[1,2]},"n":null})", only_en},
        {"white space around", " \n {\"language\":\"en\"} \n", only_en},
        {"largest version", R"({"window_residency_notice_version":4294967295})", max_version},
        {"array form with trailing values left out", R"([3,"en"])", array_two},
        {"full array form", R"([1,"zh-CN","zh-CN",true,false])", custom()},
        {"empty array", "[]", DesktopPreferences{}},
        {"repeated key", R"({"language":"en","language":"zh-CN"})", std::nullopt},
        {"repeated key inside an unknown key", R"({"x":{"a":1,"a":2}})", std::nullopt},
        {"text for a boolean", R"({"plain_terminal":"yes"})", std::nullopt},
        {"null for a text", R"({"language":null})", std::nullopt},
        {"version beyond 32 bits", R"({"window_residency_notice_version":4294967296})",
         std::nullopt},
        {"negative version", R"({"window_residency_notice_version":-1})", std::nullopt},
        {"fractional version", R"({"window_residency_notice_version":1.0})", std::nullopt},
        {"array too long", R"([0,"system","en",false,true,1])", std::nullopt},
        {"array with a wrong type", R"([0,1])", std::nullopt},
        {"content after the object", R"({"language":"en"} {})", std::nullopt},
        // The JSON library skips a leading UTF-8 byte order mark by itself; it is not white
        // space, and no file the shell writes starts with one.
        {"byte order mark before the object", "\xEF\xBB\xBF{\"language\":\"en\"}", std::nullopt},
        {"byte order mark before white space", "\xEF\xBB\xBF {}", std::nullopt},
        {"byte order mark after white space", " \xEF\xBB\xBF{}", std::nullopt},
        {"not an object", "\"en\"", std::nullopt},
        {"malformed", R"({"language":)", std::nullopt},
        {"empty file", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto parsed = parse_preferences(c.text);
        if (c.expected) {
            // The error text is evaluated only when the assertion fails, which matters because a
            // successful result holds no error to read.
            ASSERT_TRUE(parsed) << parsed.error();
            EXPECT_EQ(*parsed, *c.expected);
        } else {
            EXPECT_FALSE(parsed);
        }
    }
}

TEST(Preferences, WriterBytes) {
    // The comparison is by bytes, so key order, the indent of two spaces and the missing final
    // line feed are all part of the format.
    EXPECT_EQ(write_preferences(default_preferences()),
              "{\n"
              "  \"window_residency_notice_version\": 0,\n"
              "  \"language\": \"system\",\n"
              "  \"effective_locale\": \"en\",\n"
              "  \"plain_terminal\": false,\n"
              "  \"show_in_dock\": true\n"
              "}");
    auto odd = custom();
    // A quote, a backslash and a line feed each need an escape to keep the output valid JSON.
    odd.language = "a\"b\\c\n";
    EXPECT_EQ(write_preferences(odd),
              "{\n"
              "  \"window_residency_notice_version\": 1,\n"
              "  \"language\": \"a\\\"b\\\\c\\n\",\n"
              "  \"effective_locale\": \"zh-CN\",\n"
              "  \"plain_terminal\": true,\n"
              "  \"show_in_dock\": false\n"
              "}");
}

TEST(Preferences, LoadFallsBackToTheBackupThenTheDefaults) {
    TempDir dir;
    const auto file = preferences_path(dir.path());
    const auto backup = dir.path() / "desktop-preferences.json.bak";
    EXPECT_EQ(preferences_backup_path(file), backup);

    EXPECT_EQ(load_preferences(dir.path()), default_preferences());
    EXPECT_TRUE(file_names(dir.path()).empty()) << "loading writes nothing";

    // The repeated key makes the file unreadable although each pair is fine by itself, so the load
    // moves on to the backup.
    write_text(file, R"({"plain_terminal":true,"plain_terminal":false})");
    write_text(backup, write_preferences(custom()));
    EXPECT_EQ(load_preferences(dir.path()), custom());

    // Now both candidates are unreadable, and the defaults are all that is left.
    write_text(backup, "[");
    EXPECT_EQ(load_preferences(dir.path()), default_preferences());
}

// A FIFO or a device where a preferences file belongs reads as an unreadable file (the other
// candidate, then the defaults) without blocking or reading without end, and a save refuses to
// replace or delete what the user put there.
TEST(Preferences, SpecialFilesReadAsUnreadableAndAreKept) {
    // The two kinds fail in different ways: a plain open of a FIFO waits for a partner at the
    // other end, while /dev/zero opens at once and never reaches an end.
    enum class Kind { fifo, link_to_dev_zero };
    struct SpecialCase {
        const char* label;
        Kind kind;
        bool special_is_backup;
        DesktopPreferences loaded;
    };
    const SpecialCase cases[] = {
        {"a FIFO as the file, a good backup", Kind::fifo, false, custom()},
        {"a link to /dev/zero as the file, a good backup", Kind::link_to_dev_zero, false, custom()},
        {"a bad file, a FIFO as the backup", Kind::fifo, true, default_preferences()},
        {"a bad file, a link to /dev/zero as the backup", Kind::link_to_dev_zero, true,
         default_preferences()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const auto file = preferences_path(dir.path());
        const auto backup = preferences_backup_path(file);
        const auto special = c.special_is_backup ? backup : file;
        const auto other = c.special_is_backup ? file : backup;
        // When the backup is the special file, the main file has to be unreadable, or the load
        // would stop there and never touch the backup.
        const std::string other_text = c.special_is_backup ? "[" : write_preferences(custom());
        write_text(other, other_text);
        if (c.kind == Kind::fifo) {
            ASSERT_EQ(::mkfifo(special.c_str(), 0600), 0);
        } else {
            fs::create_symlink("/dev/zero", special);
        }
        // symlink_status does not follow the link, so the later comparison is about the link
        // itself and not the device behind it.
        const auto special_type = fs::symlink_status(special).type();

        DesktopPreferences loaded;
        ASSERT_TRUE(halvoran::testing::finishes_without_a_fifo_partner(
            special, [&] { loaded = load_preferences(dir.path()); }))
            << "loading blocked on the special file";
        EXPECT_EQ(loaded, c.loaded);

        // A default-constructed result counts as success, so the check below passes only if the
        // save really ran and returned an error.
        std::expected<void, std::string> saved;
        ASSERT_TRUE(halvoran::testing::finishes_without_a_fifo_partner(
            special, [&] { saved = save_preferences(dir.path(), default_preferences()); }));
        EXPECT_FALSE(saved) << "a special file is not replaced";
        EXPECT_EQ(fs::symlink_status(special).type(), special_type);
        EXPECT_EQ(read_text(other), other_text);
    }
}

TEST(Preferences, LoadReadsAtMostOneMebibyte) {
    // Trailing spaces are valid after the object, so padding changes the size and nothing else.
    // The first round is exactly at the cap and the second is one byte past it.
    const std::string json = R"({"plain_terminal":true})";
    for (const std::size_t size : {PREFERENCES_MAX_BYTES, PREFERENCES_MAX_BYTES + 1}) {
        SCOPED_TRACE(size);
        TempDir dir;
        write_text(preferences_path(dir.path()), json + std::string(size - json.size(), ' '));
        write_text(preferences_backup_path(preferences_path(dir.path())),
                   write_preferences(custom()));
        const auto loaded = load_preferences(dir.path());
        if (size <= PREFERENCES_MAX_BYTES) {
            EXPECT_TRUE(loaded.plain_terminal);
            // The backup also has plain_terminal set, so the language tells the two apart:
            // "system" comes from the file by default, "zh-CN" would come from the backup.
            EXPECT_EQ(loaded.language, "system");
        } else {
            EXPECT_EQ(loaded, custom()) << "a file past the cap is unreadable: the backup counts";
        }
    }
}

TEST(Preferences, SaveLeavesOnlyTheFileAndDropsUnknownKeys) {
    TempDir dir;
    // Neither level exists yet, so the save has to create both, and both must be open to the owner
    // alone.
    const auto config = dir.path() / "config" / "com.halvoran.desktop";
    ASSERT_TRUE(save_preferences(config, default_preferences()));
    EXPECT_EQ(mode_of(dir.path() / "config"), 0700u);
    EXPECT_EQ(mode_of(config), 0700u);
    EXPECT_EQ(mode_of(preferences_path(config)), 0600u);

    write_text(preferences_path(config), R"({"language":"en","extra":1})");
    // A regular file left at the temporary name by an earlier save must not stop this one, and it
    // must be gone afterwards.
    write_text(temporary_path_for(preferences_path(config)), "leftover");
    auto updated = update_preferences(config, [](DesktopPreferences& p) {
        p.plain_terminal = true;
        return true;
    });
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(updated->language, "en") << "fields the change does not touch keep their value";
    EXPECT_EQ(file_names(config), std::vector<std::string>{"desktop-preferences.json"});
    // The bytes equal the writer's output for the returned value, so the unknown key is gone and
    // the caller got what was stored.
    EXPECT_EQ(read_text(preferences_path(config)), write_preferences(*updated));
}

TEST(Preferences, FailedSaveKeepsTheOnlyGoodCopy) {
    TempDir dir;
    // An interrupted save left only the backup; the target is blocked so the final move fails.
    const auto backup = dir.path() / "desktop-preferences.json.bak";
    write_text(backup, write_preferences(custom()));
    // A directory that is not empty stands at the file's name, so a file can neither be moved over
    // it nor can it simply be removed.
    fs::create_directories(preferences_path(dir.path()) / "blocker");

    const auto saved = save_preferences(dir.path(), default_preferences());
    ASSERT_FALSE(saved);
    EXPECT_FALSE(saved.error().empty());
    EXPECT_EQ(read_text(backup), write_preferences(custom()));
    // The directory at the file's name reads as unreadable, so the load still finds the old values
    // in the backup.
    EXPECT_EQ(load_preferences(dir.path()), custom());
}

// The directory is read-only for the saving process. Root ignores file modes, so the save then
// runs in a child that has given up root.
TEST(Preferences, SaveIntoAReadOnlyDirectory) {
    // The temporary directory is opened for reading and passing through, because the child may run
    // as another user and has to reach the configuration directory inside it.
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const auto config = dir.path() / "config";
    ASSERT_TRUE(save_preferences(config, custom()));
    ::chmod(config.c_str(), 0555);

    // The child has its own copy of the memory, so the error text comes back through a pipe and
    // the outcome through the exit code: 0 for the wanted failure, 1 for a save that succeeded, 2
    // when root could not be given up.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        // The group goes first: once the user id is dropped, the process may no longer change its
        // group.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
        const auto saved = save_preferences(config, default_preferences());
        const std::string text = saved ? "" : saved.error();
        (void)!::write(pipe_fds[1], text.data(), text.size());
        // _Exit ends the child without exit handlers or flushing of buffers copied from the
        // parent, so the test program's own shutdown does not run twice.
        std::_Exit(saved ? 1 : 0);
    }
    ::close(pipe_fds[1]);
    std::string error;
    char buffer[256];
    // The read ends only when no write end is open, which is why the parent closed its own copy
    // first. Draining the pipe before waiting also means that the child cannot get stuck on a full
    // pipe.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) error.append(buffer, n);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot drop root here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the save must fail";
    EXPECT_EQ(error, "Permission denied");
    // The parent reads the file after the failed save and must find the values from before it.
    EXPECT_EQ(load_preferences(config), custom());
}

TEST(Preferences, PlainTerminalFlagFollowsOnlyASuccessfulSave) {
    TempDir dir;
    // The flag may hold a value from an earlier test, so it gets a known start before the first
    // store.
    plain_terminal_flag.store(false);
    ASSERT_TRUE(store_plain_terminal(dir.path(), true));
    EXPECT_TRUE(plain_terminal_flag.load());
    EXPECT_TRUE(load_preferences(dir.path()).plain_terminal);

    // A configuration "directory" below a regular file cannot be made.
    write_text(dir.path() / "file", "");
    const auto failed = store_plain_terminal(dir.path() / "file" / "config", false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "saving desktop preference: Not a directory");
    // The failed call asked for false, so a flag that is still true shows that it changes only
    // after the save.
    EXPECT_TRUE(plain_terminal_flag.load());
    plain_terminal_flag.store(false);
}

// Both threads read, change and write the same file. If the steps of one change were not kept
// together, a thread could write back an old copy of the other's field, and the counter would end
// below 200.
TEST(Preferences, ConcurrentChangesOfDifferentFieldsAreAllKept) {
    TempDir dir;
    constexpr uint32_t ROUNDS = 200;
    std::thread terminal([&] {
        for (uint32_t i = 0; i < ROUNDS; ++i) {
            ASSERT_TRUE(store_plain_terminal(dir.path(), i % 2 == 0));
        }
    });
    std::thread notice([&] {
        for (uint32_t i = 0; i < ROUNDS; ++i) {
            // Counting up from the stored value shows every lost update, not only the last.
            ASSERT_TRUE(update_preferences(dir.path(), [](DesktopPreferences& p) {
                ++p.window_residency_notice_version;
                return true;
            }));
        }
    });
    terminal.join();
    notice.join();
    const auto stored = load_preferences(dir.path());
    EXPECT_FALSE(stored.plain_terminal);  // the last round (199) stored false
    EXPECT_EQ(stored.window_residency_notice_version, ROUNDS);
    // No temporary file is left either, although 400 saves used the directory.
    EXPECT_EQ(file_names(dir.path()), std::vector<std::string>{"desktop-preferences.json"});
    plain_terminal_flag.store(false);
}

TEST(Preferences, ASpecialFileAtTheTemporaryNameStallsNoSave) {
    TempDir dir;
    const auto file = preferences_path(dir.path());
    // A good file is in place first, so the end of the test can tell that the failed save left it
    // alone.
    write_text(file, write_preferences(default_preferences()));
    const auto tmp = temporary_path_for(file);
    ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);

    std::expected<void, std::string> saved;
    DesktopPreferences changed = default_preferences();
    changed.plain_terminal = true;
    ASSERT_TRUE(halvoran::testing::finishes_without_a_fifo_partner(
        tmp, [&] { saved = save_preferences(dir.path(), changed); }))
        << "the save blocked on a FIFO at its temporary name";
    // Unlike a regular leftover, a FIFO at the temporary name makes the save fail. It is neither
    // written to nor removed, and the stored preferences stay as they were.
    EXPECT_FALSE(saved);
    EXPECT_EQ(fs::symlink_status(tmp).type(), fs::file_type::fifo);
    EXPECT_EQ(load_preferences(dir.path()), default_preferences());
}
