/*
 * Builds the program's path from the running executable's directory and checks on each call that
 * something exists there; the overload without arguments only finds that directory.
 */
#include "cli/sidecar.h"

#include <fmt/format.h>

#include "core/path_text.h"

#include <system_error>

#include "platform/process_info.h"

namespace halvoran::cli {

std::expected<std::filesystem::path, std::string> locate_sidecar() {
    auto executable = platform::executable_path();
    if (executable.empty()) return std::unexpected("cannot read the running executable's path");
    return locate_sidecar(executable.parent_path());
}

std::expected<std::filesystem::path, std::string> locate_sidecar(
    const std::filesystem::path& executable_dir) {
    // With an empty directory the join would give a bare file name, which would be looked up in
    // the current directory.
    if (executable_dir.empty()) return std::unexpected("no executable directory");
    auto sidecar = executable_dir / core::path_from_text(SIDECAR_FILE_NAME);
    std::error_code ec;
    auto status = std::filesystem::status(sidecar, ec);
    if (ec || !std::filesystem::exists(status))
        return std::unexpected(fmt::format("sidecar not found at {}", core::path_text(sidecar)));
    return sidecar;
}

}  // namespace halvoran::cli
