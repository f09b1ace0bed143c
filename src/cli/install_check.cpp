/*
 * Decides whether the running executable and its sidecar form a per-machine installation, and
 * answers their resolved paths if so. check_machine_install resolves the install root, the
 * executable and the sidecar in that order, then tests that the two files share a folder, lie
 * under the root and have an accepted owner. The first failure ends the check. The path helpers
 * compare text and never touch the disk, so they depend on the paths having been resolved before.
 */
#include "cli/install_check.h"

#include <fmt/format.h>

#include "core/path_text.h"

#include <system_error>

#include "cli/sidecar.h"
#include "platform/child_process.h"
#include "platform/elevation.h"
#include "platform/process_info.h"
#include "platform/text_case.h"

namespace halvoran::cli {

namespace {

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The full Unicode lower-case mapping: the simple one, except for U+0130, the one letter whose
// full mapping is two characters.
std::string lower_case(std::string_view text) {
    // The loop below takes sequence lengths from the lead byte alone and reads on without a bounds
    // test, so it needs the valid UTF-8 made here.
    const std::string valid = platform::decode_utf8_lossy(text);
    std::string out;
    out.reserve(valid.size());
    size_t i = 0;
    while (i < valid.size()) {
        const auto lead = static_cast<unsigned char>(valid[i]);
        const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // The mask keeps the lead byte's payload: 0x1F for two bytes, 0x0F for three, 0x07 for
        // four. For C3 89 that is 3, then (3 << 6) | 9 = 0xC9; its lower case 0xE9 is written back
        // as C3 A9.
        uint32_t cp = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t k = 1; k < length; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
        i += length;
        if (cp == 0x130) {
            out += "i\u0307";
            continue;
        }
        append_utf8(out, platform::lower_case_code_point(cp));
    }
    return out;
}

bool is_separator(char c, PathRules rules) {
    return c == '/' || (rules == PathRules::windows && c == '\\');
}

// Keeps only the message of a failure. The install root is not resolved through this helper
// because its error code is still needed.
std::expected<std::filesystem::path, std::string> resolve(const std::filesystem::path& path) {
    auto resolved = platform::canonical_path(path);
    if (!resolved) return std::unexpected(resolved.error().message());
    return std::move(*resolved);
}

bool same_parent(const std::filesystem::path& a, const std::filesystem::path& b) {
    // The parent of a root directory is that directory itself, so a root counts as having no
    // parent, like a bare file name.
    const bool a_has = a.has_parent_path() && a.parent_path() != a;
    const bool b_has = b.has_parent_path() && b.parent_path() != b;
    if (!a_has && !b_has) return true;
    if (a_has != b_has) return false;
    // Component by component.
    return a.parent_path().compare(b.parent_path()) == 0;
}

}  // namespace

bool is_within_directory(const std::filesystem::path& path, const std::filesystem::path& root,
                         PathRules rules) {
    std::string path_text = core::path_text(path);
    std::string root_text = core::path_text(root);
    // Both sides are folded the same way; folding only one would make equal paths differ.
    if (rules == PathRules::windows) {
        path_text = lower_case(path_text);
        root_text = lower_case(root_text);
    }
    while (!root_text.empty() && is_separator(root_text.back(), rules)) root_text.pop_back();
    if (path_text == root_text) return true;
    // The character after the root must be a separator, or a sibling would pass: with root
    // "/opt/app", "/opt/app-old" has "-" at index 8 and is refused, while "/opt/app/bin" has "/"
    // there. A root of "/" has been stripped to empty text, so the separator is then looked for at
    // index 0.
    return path_text.size() > root_text.size() && path_text.starts_with(root_text) &&
           is_separator(path_text[root_text.size()], rules);
}

std::string format_sidecar_resolve_error(std::string_view error) {
    return fmt::format("cannot resolve the CLI sidecar: {}", error);
}

std::expected<MachineInstall, std::string> check_machine_install(const InstallFacts& facts) {
    auto configured_root = facts.install_root();
    if (!configured_root) return std::unexpected(configured_root.error());
    auto resolved_root = platform::canonical_path(*configured_root);
    if (!resolved_root) {
        const std::error_code ec = resolved_root.error();
#ifdef _WIN32
        // Program Files is part of every Windows system: failing to resolve it is the system's
        // fault, never a sign that nothing was installed.
        return std::unexpected(fmt::format("cannot resolve Program Files: {}", ec.message()));
#else
        // Unlike Program Files, the install root is absent wherever nothing was installed.
        if (ec == std::errc::no_such_file_or_directory)
            return std::unexpected(std::string(MACHINE_INSTALL_REQUIRED_TEXT));
        return std::unexpected(
            fmt::format("cannot resolve the machine install root: {}", ec.message()));
#endif
    }
    const std::filesystem::path root = std::move(*resolved_root);

    // Tested before parent_path is taken below, which would give an empty folder to search for the
    // sidecar.
    if (facts.executable.empty())
        return std::unexpected("cannot read the running executable's path");
    auto exe = resolve(facts.executable);
    if (!exe)
        return std::unexpected(
            fmt::format("cannot resolve the desktop executable: {}", exe.error()));

    // The search starts from the path as reported, not from the resolved one. If the executable
    // was reached through a link in another folder, a sidecar beside that link resolves to a
    // different parent and same_parent refuses the pair.
    auto located = locate_sidecar(facts.executable.parent_path());
    if (!located) return std::unexpected(located.error());
    auto sidecar = resolve(*located);
    if (!sidecar) return std::unexpected(format_sidecar_resolve_error(sidecar.error()));

    // Each file is tested against the root separately, on resolved paths, so a link under the root
    // that leads outside it does not count as inside.
    if (!same_parent(*exe, *sidecar) || !is_within_directory(*exe, root, facts.rules) ||
        !is_within_directory(*sidecar, root, facts.rules))
        return std::unexpected(std::string(MACHINE_INSTALL_REQUIRED_TEXT));
    // Root runs these files: nobody else may be able to change them or move them aside.
    if (!platform::check_administrator_owned(*exe, facts.owners) ||
        !platform::check_administrator_owned(*sidecar, facts.owners))
        return std::unexpected(std::string(MACHINE_INSTALL_REQUIRED_TEXT));
    return MachineInstall{std::move(*exe), std::move(*sidecar)};
}

std::expected<MachineInstall, std::string> check_machine_install() {
    InstallFacts facts;
    // The rules are left at their default, the native ones for this platform.
    facts.install_root = [] { return platform::machine_install_root(); };
    facts.executable = platform::executable_path();
    facts.owners = platform::administrator_owners();
    return check_machine_install(facts);
}

}  // namespace halvoran::cli
