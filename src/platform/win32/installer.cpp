/*
 * Puts an update package on disk and hands it over to be run. `install` makes a fresh folder under
 * the staging root, writes the package into it, then passes the file's path and command line to
 * the injected hand-over function. An error reported once the folder exists removes it again; on
 * success the folder stays, because the installer runs from it. The class knows neither the
 * temporary folder nor the application: `platform_update_installer` supplies both as callbacks,
 * which run at each use.
 */
#include "platform/win32/installer.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "platform/application.h"
#include "platform/process_info.h"
#include "platform/secure_random.h"
#include "platform/win32/registry.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide_text.h"

namespace halvoran::platform::win32 {

namespace {

constexpr std::string_view NAME_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr int STAGING_NAME_ATTEMPTS = 16;
constexpr size_t STAGING_RANDOM_CHARACTERS = 6;

// Writes the package whole into a file that this call creates, and flushes it to disk: the
// installer must find every byte the signature covered.
std::expected<void, std::string> write_new_file(const std::filesystem::path& path,
                                                std::span<const uint8_t> bytes) {
    // CREATE_NEW fails if the name is taken, so the bytes never land in a file that someone else
    // made. Share mode 0 keeps others from opening it until the handle is closed, which must
    // therefore happen before the installer is started.
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return std::unexpected(system_error_text(::GetLastError()));
    size_t written = 0;
    while (written < bytes.size()) {
        constexpr size_t CHUNK = size_t{1} << 30; /* 1 GiB: WriteFile takes a 32-bit count */
        // A package of 2.5 GiB goes out as 1 GiB, 1 GiB and 0.5 GiB; an empty one skips the loop.
        // Advancing by `done`, not `count`, lets a partial write continue where it stopped.
        const auto count = static_cast<DWORD>(std::min(CHUNK, bytes.size() - written));
        DWORD done = 0;
        if (!::WriteFile(file.get(), bytes.data() + written, count, &done, nullptr))
            return std::unexpected(system_error_text(::GetLastError()));
        written += done;
    }
    if (!::FlushFileBuffers(file.get()))
        return std::unexpected(system_error_text(::GetLastError()));
    // Closed here, so that a failed close is reported.
    if (!::CloseHandle(file.release())) return std::unexpected(system_error_text(::GetLastError()));
    return {};
}

}  // namespace

std::expected<std::filesystem::path, std::string> make_staging_folder(const std::filesystem::path& root) {
    for (int attempt = 0; attempt < STAGING_NAME_ATTEMPTS; ++attempt) {
        std::array<uint8_t, STAGING_RANDOM_CHARACTERS> random{};
        fill_random(random);
        std::string suffix;
        // The remainder maps each byte to one of 36 characters: 0 gives "a", 37 gives "b", 255
        // gives "d".
        for (uint8_t byte : random) suffix.push_back(NAME_ALPHABET[byte % NAME_ALPHABET.size()]);
        const auto folder =
            root / to_wide(fmt::format("Halvoran-{}-updater-{}", process_id(), suffix));
        if (::CreateDirectoryW(folder.c_str(), nullptr)) return folder;
        const DWORD error = ::GetLastError();
        // Only a name collision is worth another random suffix. Other errors, such as a missing
        // root or denied access, would repeat, so they end the loop at once.
        if (error != ERROR_ALREADY_EXISTS) return std::unexpected(system_error_text(error));
    }
    return std::unexpected(system_error_text(ERROR_ALREADY_EXISTS));
}

Win32Installer::Win32Installer(StagingRoot staging_root, HandOver hand_over)
    : staging_root_(std::move(staging_root)), hand_over_(std::move(hand_over)) {}

std::expected<void, std::string> Win32Installer::check_installable() {
    if (!staging_root_()) return std::unexpected("the temporary folder is unknown");
    return {};
}

std::expected<InstallHandover, std::string> Win32Installer::install(const InstallRequest& request) {
    const auto root = staging_root_();
    if (!root) return std::unexpected("the temporary folder is unknown");
    auto folder = make_staging_folder(*root);
    if (!folder) return std::unexpected(folder.error());
    // Expects `folder` to hold a value, so it is defined after that check. Removal errors are
    // dropped so that the caller sees the text of the first failure. `write_new_file` has closed
    // its handle by the time this runs, so the file can be deleted.
    auto give_up = [&](std::string text) -> std::expected<InstallHandover, std::string> {
        std::error_code ignored;
        std::filesystem::remove_all(*folder, ignored);
        return std::unexpected(std::move(text));
    };
    const auto installer = *folder / STAGED_INSTALLER_NAME;
    if (auto written = write_new_file(installer, request.package); !written) return give_up(written.error());
    // Calling an empty `std::function` would throw; this turns it into an ordinary error.
    if (!hand_over_) return give_up("nothing can start the installer");
    if (auto started = hand_over_(installer, installer_command_line(request)); !started)
        return give_up(fmt::format("the installer could not be started: {}", started.error()));
    return InstallHandover::process_ends;
}

}  // namespace halvoran::platform::win32

namespace halvoran::platform {

UpdateInstaller& platform_update_installer() {
    // Never destroyed: an install may still be handing over while the process exits.
    static auto* installer = new win32::Win32Installer(
        [] { return updater_staging_dir(); },
        [](const std::filesystem::path& program,
           const std::vector<std::string>& args) -> std::expected<void, std::string> {
            auto* application = app();
            if (application == nullptr) return std::unexpected("the application is not running");
#ifdef HALVORAN_TEST_UPDATE_CA
            // Test builds only: the version a test made this shell take itself for belongs to
            // it, not to the shell that the installer starts in its place.
            ::SetEnvironmentVariableW(L"HALVORAN_TEST_UPDATE_RUNNING_VERSION", nullptr);
#endif
            return application->hand_over_to(win32::from_wide(program.native()), args);
        });
    return *installer;
}

std::optional<std::filesystem::path> updater_staging_dir() {
    std::array<wchar_t, MAX_PATH + 2> buffer{};
    const DWORD length = ::GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    // On success the length excludes the terminator; when the buffer is too small it is the size
    // needed. A length equal to the buffer's size is therefore already a failure, and the text
    // must not be read.
    if (length == 0 || length >= buffer.size()) return std::nullopt;
    return std::filesystem::path(std::wstring(buffer.data(), length));
}

}  // namespace halvoran::platform
