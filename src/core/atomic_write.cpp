#include "core/atomic_write.h"

#include <fmt/format.h>

#include "core/path_text.h"

#ifdef _WIN32
#include <process.h>
#endif

// The file calls themselves differ wholesale between the systems: on Windows,
// create_private_directories, write_temporary_file and rename_file are in
// src/platform/win32/files.cpp; the naming rule and the composed write below are shared.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/regular_file.h"
#endif

namespace halvoran::core {

namespace fs = std::filesystem;

#ifndef _WIN32
namespace {

std::string system_error_text(int error) {
    return std::system_category().message(error);
}

void sync_directory(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::expected<void, std::string> create_private_directories(const fs::path& dir) {
    if (dir.empty()) return {};
    // Collect the missing part of the chain, then create it from the top down.
    std::vector<fs::path> missing;
    for (fs::path at = dir; !at.empty(); at = at.parent_path()) {
        struct stat info {};
        if (::stat(at.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) return std::unexpected(system_error_text(ENOTDIR));
            break;
        }
        if (errno != ENOENT) return std::unexpected(system_error_text(errno));
        missing.push_back(at);
        if (at == at.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // Another process may create the same directory at the same moment.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
            return std::unexpected(system_error_text(errno));
        }
    }
    return {};
}

std::expected<fs::path, std::string> write_temporary_file(const fs::path& target,
                                                          std::string_view bytes) {
    if (auto made = create_private_directories(target.parent_path()); !made) {
        return std::unexpected(made.error());
    }
    const auto tmp = temporary_path_for(target);
    // Never blocks: a FIFO or device left at the temporary name is refused, not written into.
    auto fd = open_regular_file(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!fd) return std::unexpected(fd.error());
    // A leftover temporary file keeps its old mode through O_TRUNC.
    if (::fchmod(fd->get(), 0600) != 0) return std::unexpected(system_error_text(errno));
    if (auto written = write_all(fd->get(), bytes); !written) {
        return std::unexpected(written.error());
    }
    if (::fsync(fd->get()) != 0) return std::unexpected(system_error_text(errno));
    if (fd->close() != 0) return std::unexpected(system_error_text(errno));
    return tmp;
}

std::expected<void, std::string> rename_file(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(system_error_text(errno));
    sync_directory(to.parent_path().empty() ? fs::path(".") : to.parent_path());
    return {};
}
#endif

namespace {

// The process's id from the C runtime: naming a temporary file needs nothing of the platform
// layer.
long own_process_id() {
#ifdef _WIN32
    return ::_getpid();
#else
    return static_cast<long>(::getpid());
#endif
}

}  // namespace

fs::path temporary_path_for(const fs::path& target) {
    auto tmp = target;
    tmp += path_from_text(fmt::format(".tmp-{}", own_process_id()));
    return tmp;
}

std::expected<void, std::string> write_file_atomically(const fs::path& target,
                                                       std::string_view bytes) {
    auto tmp = write_temporary_file(target, bytes);
    if (!tmp) return std::unexpected(tmp.error());
    return rename_file(*tmp, target);
}

}  // namespace halvoran::core
