// The ownership rule of whatever runs as root from an install: a file of its own, so that the
// root side of an update checks it without the rest of the elevation code.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "platform/elevation.h"

namespace halvoran::platform {
namespace {

// Test builds only (see elevation.cpp); never read in a release build or by the root side.
std::optional<std::string> chain_top_setting() {
#ifdef HALVORAN_TEST_AUTOMATION
    if (const char* value = std::getenv("HALVORAN_TEST_INSTALL_CHAIN_TOP"); value && *value)
        return std::string(value);
#endif
    return std::nullopt;
}

}  // namespace

std::expected<void, std::string> check_administrator_owned(const std::filesystem::path& canonical,
                                                           std::span<const uint32_t> owners) {
    if (!canonical.is_absolute())
        return std::unexpected(fmt::format("{} is not an absolute path", canonical.string()));
    // Test builds only: the walk ends at the folder the tests name, since a test machine's
    // checkout may sit anywhere, /tmp among them; the folders below it are checked as always.
    const auto chain_top = chain_top_setting();
    std::filesystem::path at = canonical;
    while (true) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0)
            return std::unexpected(fmt::format("cannot inspect {}: {}", at.string(),
                                               std::generic_category().message(errno)));
        if (S_ISLNK(st.st_mode))
            return std::unexpected(fmt::format("{} is a symbolic link", at.string()));
        if (std::find(owners.begin(), owners.end(), static_cast<uint32_t>(st.st_uid)) ==
            owners.end())
            return std::unexpected(fmt::format("{} belongs to user {}", at.string(), st.st_uid));
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return std::unexpected(
                fmt::format("{} can be changed by its group or by others", at.string()));
        if (chain_top && at == std::filesystem::path(*chain_top)) return {};
        auto parent = at.parent_path();
        if (parent == at) return {};
        at = std::move(parent);
    }
}

}  // namespace halvoran::platform
