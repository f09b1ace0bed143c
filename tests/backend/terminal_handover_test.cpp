// The Linux terminal hand-over: the first terminal that is there runs the command as an argument
// vector after "-e"; a missing one is skipped, and none at all is an error.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "backend/standin_support.h"
#include "platform/gtk/gtk_handover.h"

using halvoran::platform::gtk::open_terminal_from;
using standin_test::TempDir;
using standin_test::read_text;

namespace {

std::filesystem::path recorder(const std::filesystem::path& dir, const std::filesystem::path& record) {
    auto program = dir / "record-terminal";
    std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record.string()
                           << ".part' && mv '" << record.string() << ".part' '" << record.string() << "'\n";
    ::chmod(program.c_str(), 0755);
    return program;
}

// The terminal is started detached, so its record comes whenever a busy machine gets to it.
bool wait_for(const std::filesystem::path& path) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        if (std::filesystem::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return std::filesystem::exists(path);
}

}  // namespace

TEST(TerminalHandover, SkipsAMissingTerminalAndPassesTheCommandAfterDashE) {
    TempDir dir;
    const auto record = dir.path() / "argv.txt";
    const auto terminal = recorder(dir.path(), record);
    auto opened = open_terminal_from({dir.path() / "no-such-terminal", terminal},
                                     {"/opt/halvoran/halvoran", "ssh", "terminal", "--plain"});
    ASSERT_TRUE(opened.has_value()) << opened.error();
    ASSERT_TRUE(wait_for(record));
    EXPECT_EQ(read_text(record), "-e\n/opt/halvoran/halvoran\nssh\nterminal\n--plain\n");
}

TEST(TerminalHandover, NoTerminalAtAllIsAnError) {
    TempDir dir;
    auto opened = open_terminal_from({dir.path() / "x-terminal-emulator", dir.path() / "xterm"}, {"/bin/true"});
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), "no terminal program was found (x-terminal-emulator, xterm)");
}
