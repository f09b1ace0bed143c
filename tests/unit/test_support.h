// Small helpers the unit tests share: a private temporary directory and whole-file reads and
// writes.
#pragma once

#ifndef _WIN32
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#else
#include <windows.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace halvoran::testing {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir() {
#ifndef _WIN32
        std::string pattern = (std::filesystem::temp_directory_path() / "halvoran-unit-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
#else
        // No mkdtemp: a name of this process's own, created only when it did not exist.
        static unsigned counter = 0;
        do {
            path_ = std::filesystem::temp_directory_path() /
                    ("halvoran-unit-" + std::to_string(GetCurrentProcessId()) + "-" +
                     std::to_string(++counter) + "-" + std::to_string(GetTickCount64()));
        } while (!std::filesystem::create_directory(path_));
#endif
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// `piece`, `times` times over.
inline std::string repeated(std::string_view piece, size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Arguments as one line, for failure messages.
inline std::string space_joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& arg : args) out += (out.empty() ? "" : " ") + arg;
    return out;
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

#ifndef _WIN32
// Runs `fn`, which opens the FIFO at `fifo`, and answers whether it came back by itself within
// 5 s. When it did not (it is stuck in an open or a read of the FIFO), the other end is opened
// and closed so it can finish, and the answer is false: the test fails instead of hanging.
template <typename F>
bool finishes_without_a_fifo_partner(const std::filesystem::path& fifo, F&& fn) {
    auto outcome = std::async(std::launch::async, std::forward<F>(fn));
    if (outcome.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return true;
    // A reader stuck in open() wakes when a writer comes; a writer stuck in open() wakes when a
    // reader comes, and its line then fits in the pipe. Without a writer, reads end at once.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
    outcome.wait();
    if (reader >= 0) ::close(reader);
    return false;
}
#endif

}  // namespace halvoran::testing
