// The log's retention pass reading back a log file of any content (the shell's own lines, lines
// of older versions, a damaged file). The file's time alternates with the input's length, so the
// rule for undated lines at the top is reached both ways.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/log_scrub.h"
#include "core/shell_log.h"
#include "fuzz_support.h"

using namespace halvoran;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t NOW_MS = 1'700'000'000'000;
constexpr uint64_t CUTOFF_MS = NOW_MS - core::LOG_RETENTION_MS;

const fs::path& log_path() {
    static const fs::path path = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/halvoran-fuzz-XXXXXX";
        FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
        static const fs::path dir = pattern;
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        });
        return dir / core::SHELL_LOG_FILE_NAME;
    }();
    return path;
}

void write_file(const fs::path& path, std::string_view text, uint64_t mtime_ms) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        FUZZ_CHECK(out.good());
    }
    const timespec at{static_cast<time_t>(mtime_ms / 1000),
                      static_cast<long>(mtime_ms % 1000) * 1'000'000};
    const timespec times[2] = {at, at};
    FUZZ_CHECK(::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The file cut into lines, each with its line feed.
std::vector<std::string_view> pieces(std::string_view text) {
    std::vector<std::string_view> out;
    for (size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        end = end == std::string_view::npos ? text.size() : end + 1;
        out.push_back(text.substr(start, end - start));
        start = end;
    }
    return out;
}

bool is_subsequence(const std::vector<std::string_view>& part,
                    const std::vector<std::string_view>& whole) {
    size_t at = 0;
    for (const auto& piece : whole) {
        if (at < part.size() && part[at] == piece) ++at;
    }
    return at == part.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto text = fuzz::as_text(data, size);
    const auto& path = log_path();
    const uint64_t mtime = size % 2 == 0 ? NOW_MS : CUTOFF_MS - 1;
    write_file(path, text, mtime);

    const auto pruned = core::prune_log_file(path, CUTOFF_MS);
    const std::string kept = read_file(path);
    if (!core::is_valid_utf8(text)) {
        // Left as it is. Whether the pass says so depends on where the bad bytes are: a file
        // where nothing would go is never read to its very end.
        FUZZ_CHECK(kept == text);
        return 0;
    }
    FUZZ_CHECK(pruned.has_value());
    FUZZ_CHECK(kept.size() <= text.size());
    // Whole lines are dropped, never cut or reordered.
    FUZZ_CHECK(is_subsequence(pieces(kept), pieces(text)));

    // What survived a pass survives the next one: the rewritten file is recent, and every
    // undated line left follows a line that was kept.
    const auto again = core::prune_log_file(path, CUTOFF_MS);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(read_file(path) == kept);
    return 0;
}
