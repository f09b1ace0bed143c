// Helpers for tests that run the stand-in command-line program for real: a fresh state
// directory per test, its scenario and journal, the process-wide shell log, and a subreaper so
// that orphaned grandchildren can be checked and reaped.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/shell_log.h"

namespace standin_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;

inline fs::path standin_program() {
    return HALVORAN_STANDIN_PATH;
}
// The directory that holds the stand-in as "halvoran", as the shell's own directory would.
inline fs::path standin_directory() {
    return standin_program().parent_path();
}

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TempDir {
  public:
    explicit TempDir(const char* stem = "halvoran-cli-test") {
        std::string pattern =
            (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// A fresh state directory for the stand-in. Runs through the shell's own functions inherit the
// test's environment, so the directory is announced there for the life of the object.
class StandinState {
  public:
    StandinState() { ::setenv("HALVORAN_STANDIN_STATE", dir_.path().c_str(), 1); }
    ~StandinState() { ::unsetenv("HALVORAN_STANDIN_STATE"); }
    const fs::path& path() const { return dir_.path(); }

    void scenario(const Json& content) const {
        std::ofstream(dir_.path() / "scenario.json") << content.dump();
    }
    // One rule that applies to runs beginning with `args`.
    void rule(Json rule) const { scenario(Json{{"rules", Json::array({std::move(rule)})}}); }
    std::vector<Json> journal() const {
        std::vector<Json> entries;
        std::ifstream in(dir_.path() / "journal.jsonl");
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) entries.push_back(Json::parse(line));
        return entries;
    }

  private:
    TempDir dir_{"halvoran-standin"};
};

// The process-wide shell log, opened once for the whole test program, and the lines it gained
// since a cursor was taken.
inline fs::path shell_log() {
    static const fs::path path = [] {
        static TempDir dir("halvoran-backend-log");
        halvoran::core::init_shell_log(dir.path(), "0.0.0-test", "linux", "test");
        return halvoran::core::shell_log_path().value_or(fs::path());
    }();
    return path;
}

class LogCursor {
  public:
    LogCursor() : start_(read_text(shell_log()).size()) {}
    std::vector<Json> lines() const {
        std::vector<Json> out;
        auto text = read_text(shell_log());
        if (text.size() < start_) return out;
        size_t pos = start_;
        while (pos < text.size()) {
            auto end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            if (end > pos) out.push_back(Json::parse(text.substr(pos, end - pos)));
            pos = end + 1;
        }
        return out;
    }
    std::vector<Json> events(std::string_view event) const {
        std::vector<Json> out;
        for (auto& line : lines())
            if (line["event"] == event) out.push_back(line);
        return out;
    }

  private:
    size_t start_;
};

// Orphans of this test's children are re-parented to the test process, so a test can tell a
// grandchild that was killed from one that merely lost its parent.
class Subreaper {
  public:
    Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// The deadline given to a stand-in that hangs, in the tests of the kill at a deadline. The kill
// has to come after the stand-in has written its journal entry and started its grandchild, or
// there is nothing to check; an instrumented build on a busy machine can take well over a second
// to get that far. The hung stand-in and its grandchild sleep for a minute, so anything that ends
// them much sooner than that is the kill.
inline constexpr std::chrono::milliseconds HUNG_RUN_DEADLINE{5000};
// How long the stand-in's grandchild sleeps unless killed.
inline constexpr std::chrono::milliseconds GRANDCHILD_SLEEP{60000};

// Waits up to `limit` for a child of ours to end and reaps it; its wait status, or none.
inline std::optional<int> reap_within(pid_t pid, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) return status;
        if (got < 0) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

// A process that was ours has been reaped: it is neither running nor a zombie child of ours.
inline bool already_reaped(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

// Gone, and not left a zombie. The process can end between the open of its stat file and the
// read, which then fails (ESRCH): that says it is gone too.
inline bool process_gone(pid_t pid) {
    const auto path = fs::path("/proc") / std::to_string(pid) / "stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char first = 0;
    const auto got = ::read(fd, &first, 1);
    ::close(fd);
    return got <= 0;
}

inline std::string text_of(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& arg : args) out += (out.empty() ? "" : " ") + arg;
    return out;
}

}  // namespace standin_test
