// The compiled-in application configuration: identity, the configured window `main`, the
// content security policy, build, bundle and updater settings, the command grant and the
// default window icon. Parsed from the one configured JSON text, so the two cannot disagree.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/window_config.h"

namespace halvoran::app {

struct SemanticVersion {
    uint64_t major = 0, minor = 0, patch = 0;
    std::string pre_release;
    std::string build;
};

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

struct BuildSettings {
    std::string before_dev_command;
    std::string before_build_command;
    std::string dev_url;
    std::string frontend_dist;
};

struct BundleSettings {
    bool active = false;
    std::vector<std::string> targets;
    std::vector<std::string> icons;
    std::vector<std::string> external_bin;
    bool create_updater_artifacts = false;
    nlohmann::ordered_json linux_settings;
    nlohmann::ordered_json macos_settings;
};

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;
};

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string package_name;
    SemanticVersion package_version;
    core::WindowConfig main_window;
    std::string csp;
    BuildSettings build;
    BundleSettings bundle;
    std::map<std::string, nlohmann::ordered_json> plugins;
    UpdaterSettings updater;
    std::vector<std::string_view> manifests;
    std::vector<std::string> grant;
    std::vector<uint8_t> default_icon_rgba;  // 32 x 32, RGBA
};

// Straight-line construction from the configuration text; fails only on a build defect.
std::expected<AppContext, std::string> build_app_context(std::string_view config_json);

// The default window icon, drawn once: 32 x 32 RGBA, 4,096 bytes.
std::vector<uint8_t> default_window_icon();

}  // namespace halvoran::app
