// The Linux self-update of an AppImage: the verified package is written beside the file named
// by $APPIMAGE under a name of its own, made executable and renamed over it, so the file is the
// old image or the new one and never a part; then the new image is started in this shell's
// place. A shell that was not started from an AppImage cannot update itself this way.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/installer.h"

namespace halvoran::platform {

inline constexpr std::string_view NOT_AN_APPIMAGE = "Halvoran was not started from an AppImage";

class AppImageInstaller final : public UpdateInstaller {
  public:
    // $APPIMAGE as this process sees it.
    using ImagePath = std::function<std::optional<std::string>()>;
    // Starts the successor and ends this process (Application::hand_over_to).
    using HandOver = std::function<std::expected<void, std::string>(
        const std::string& program, const std::vector<std::string>& args)>;

    AppImageInstaller(ImagePath image_path, HandOver hand_over);

    std::expected<void, std::string> check_installable() override;
    std::expected<InstallHandover, std::string> install(const InstallRequest& request) override;

  private:
    std::expected<std::string, std::string> image();

    ImagePath image_path_;
    HandOver hand_over_;
    std::atomic<uint64_t> counter_{0};
};

}  // namespace halvoran::platform
