/*
 * Turns a JSON configuration text into a filled AppContext, or an error string on failure.
 * build_app_context reads the fields section by section, passes the version string to
 * parse_semantic_version, and adds the permission manifests, the main window grant and a copy of
 * the icon pixels. Version parsing splits the text and has parse_number check each numeric part.
 * No state is kept between calls, and a failure at any step drops the partly filled context.
 */
#include "app/app_context.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "app/command_grant.h"
#include "app/window_icon.h"

namespace halvoran::app {
namespace {

std::expected<uint64_t, std::string> parse_number(std::string_view part) {
    uint64_t value = 0;
    // A lone "0" passes, but "01" and an empty part, as in "1..2", are refused.
    if (part.empty() || (part.size() > 1 && part.front() == '0')) {
        return std::unexpected(fmt::format("invalid version number \"{}\"", part));
    }
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars stops at the first non-digit, so "12a" parses as 12 with ptr short of the end;
    // comparing ptr rejects it. Values too large for 64 bits are reported through ec.
    if (ec != std::errc{} || ptr != part.data() + part.size()) {
        return std::unexpected(fmt::format("invalid version number \"{}\"", part));
    }
    return value;
}

}  // namespace

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
    SemanticVersion version;
    // The build suffix must be cut before the dash search, since it may contain dashes itself:
    // "1.2.3+a-b" has build "a-b" and no pre-release.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        version.build = std::string(text.substr(plus + 1));
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        version.pre_release = std::string(text.substr(dash + 1));
        text = text.substr(0, dash);
    }
    uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
    for (int i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        if ((i < 2) != (dot != std::string_view::npos)) {
            return std::unexpected(fmt::format("invalid semantic version \"{}\"", text));
        }
        auto part = i < 2 ? text.substr(0, dot) : text;
        auto number = parse_number(part);
        if (!number) return std::unexpected(number.error());
        *parts[i] = *number;
        if (i < 2) text = text.substr(dot + 1);
    }
    return version;
}

std::vector<uint8_t> default_window_icon() {
    const auto rgba = window_icon_rgba();
    return {rgba.begin(), rgba.end()};
}

std::expected<AppContext, std::string> build_app_context(std::string_view config_json) {
    // With exceptions turned off, a syntax error yields a discarded value, tested below together
    // with valid JSON that is not an object, such as "[]".
    const auto config = nlohmann::ordered_json::parse(config_json, nullptr, false);
    if (config.is_discarded() || !config.is_object()) {
        return std::unexpected("the compiled-in configuration is not valid JSON");
    }
    try {
        AppContext ctx;
        ctx.product_name = config.at("productName").get<std::string>();
        ctx.version = config.at("version").get<std::string>();
        ctx.identifier = config.at("identifier").get<std::string>();

        // Only the first window entry is read; an empty array makes at(0) throw, which ends in the
        // catch block.
        const auto& window = config.at("app").at("windows").at(0);
        auto& main = ctx.main_window;
        main.label = window.at("label").get<std::string>();
        main.title = window.at("title").get<std::string>();
        main.app_content = true;
        main.page = "index.html";
        main.width = window.at("width").get<uint32_t>();
        main.height = window.at("height").get<uint32_t>();
        main.resizable = window.at("resizable").get<bool>();
        main.visible = window.at("visible").get<bool>();
        main.decorations = window.at("decorations").get<bool>();
        main.skip_taskbar = window.at("skipTaskbar").get<bool>();
        main.always_on_top = window.at("alwaysOnTop").get<bool>();
        main.center = false;
        main.focus = true;

        ctx.csp = config.at("app").at("security").at("csp").get<std::string>();

        const auto& build = config.at("build");
        // The values are matched by position and are all strings, so a swapped pair would still
        // compile.
        ctx.build = {build.at("beforeDevCommand").get<std::string>(),
                     build.at("beforeBuildCommand").get<std::string>(),
                     build.at("devUrl").get<std::string>(),
                     build.at("frontendDist").get<std::string>()};
        if (!ctx.build.dev_url.starts_with("http://localhost:")) {
            return std::unexpected("the development address does not parse");
        }

        const auto& bundle = config.at("bundle");
        ctx.bundle.active = bundle.at("active").get<bool>();
        ctx.bundle.targets = bundle.at("targets").get<std::vector<std::string>>();
        ctx.bundle.icons = bundle.at("icon").get<std::vector<std::string>>();
        ctx.bundle.external_bin = bundle.at("externalBin").get<std::vector<std::string>>();
        ctx.bundle.create_updater_artifacts = bundle.at("createUpdaterArtifacts").get<bool>();
        // Both platform sections must be present, though nothing inside them is checked here.
        ctx.bundle.linux_settings = bundle.at("linux");
        ctx.bundle.macos_settings = bundle.at("macOS");

        ctx.package_name = "halvoran-desktop";
        auto version = parse_semantic_version(ctx.version);
        if (!version) return std::unexpected(version.error());
        ctx.package_version = *version;

        for (const auto& [name, value] : config.at("plugins").items()) ctx.plugins[name] = value;
        // The updater entry is required, and its settings end up both in the plugins collection
        // and in these typed fields.
        const auto& updater = config.at("plugins").at("updater");
        ctx.updater.endpoints = updater.at("endpoints").get<std::vector<std::string>>();
        ctx.updater.pubkey = updater.at("pubkey").get<std::string>();

        const auto manifests = permission_manifests();
        ctx.manifests.assign(manifests.begin(), manifests.end());
        ctx.grant = main_window_grant();
        ctx.default_icon_rgba = default_window_icon();
        return ctx;
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(fmt::format("the compiled-in configuration is incomplete: {}", e.what()));
    }
}

}  // namespace halvoran::app
