/*
 * Checks the application record built from the generated configuration text, the list of framework
 * commands a window may call, and the edits made to the content policy. The record tests read the
 * JSON file through one helper and feed it to `build_app_context`, then compare the result with
 * literal values and with a second, independent parse of the same text. The grant and policy tests
 * need no file: they pass literals to plain functions and compare the answers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "app/app_context.h"
#include "app/command_grant.h"
#include "app/content_policy.h"

using namespace halvoran::app;

namespace {

// A file that cannot be opened gives an empty string and no error, because the stream iterators
// start at the end. Callers that need the text must check for this, as the first test does.
std::string configured_text() {
    std::ifstream in(HALVORAN_GENERATED_DIR "/app_config.json", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(AppContext, RecordAgreesWithTheConfigurationText) {
    const auto text = configured_text();
    ASSERT_FALSE(text.empty());
    auto ctx = build_app_context(text);
    ASSERT_TRUE(ctx) << ctx.error();
    const auto json = nlohmann::ordered_json::parse(text);

    EXPECT_EQ(ctx->product_name, "Halvoran");
    EXPECT_EQ(ctx->version, "0.2.193");
    EXPECT_EQ(ctx->identifier, "com.halvoran.desktop");
    EXPECT_EQ(ctx->package_version.minor, 2u);
    EXPECT_EQ(ctx->package_version.patch, 193u);

    const auto& main = ctx->main_window;
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.title, "Halvoran");
    EXPECT_EQ(main.width, 362u);
    EXPECT_EQ(main.height, 620u);
    EXPECT_FALSE(main.resizable);
    EXPECT_FALSE(main.visible);
    EXPECT_TRUE(main.decorations);
    EXPECT_FALSE(main.skip_taskbar);
    EXPECT_FALSE(main.always_on_top);
    // Read from the parsed text, not from the record. `get<bool>` throws if the value has another
    // type, which fails the test.
    EXPECT_FALSE(json["app"]["windows"][0]["create"].get<bool>());
    EXPECT_EQ(ctx->csp, "default-src 'self'; style-src 'self' 'unsafe-inline'");

    // The updater settings are read from the same text the signature check reads.
    ASSERT_EQ(ctx->updater.endpoints.size(), 4u);
    for (const auto& endpoint : ctx->updater.endpoints) {
        EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
        const auto host = endpoint.substr(8, endpoint.find('/', 8) - 8);
        auto dashed = host;
        std::replace(dashed.begin(), dashed.end(), '.', '-');
        EXPECT_EQ(endpoint, "https://" + host + "/desktop/latest-" + dashed + ".json");
    }
    EXPECT_EQ(ctx->updater.pubkey, json["plugins"]["updater"]["pubkey"].get<std::string>());
    std::vector<std::string> keys;
    // The order of the keys is part of the check. It survives parsing because `ordered_json` keeps
    // insertion order; plain `nlohmann::json` would sort the keys.
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"$schema", "productName", "version", "identifier", "build",
                                              "app", "bundle", "plugins"}));
    EXPECT_EQ(ctx->default_icon_rgba.size(), 4096u);
}

TEST(AppContext, BrokenConfigurationFailsInsteadOfGuessing) {
    EXPECT_FALSE(build_app_context("not json"));
    EXPECT_FALSE(build_app_context("{}"));
    // Starts from text that is known to build and shortens the version to two parts, so the
    // failure can come from nothing else.
    auto json = nlohmann::ordered_json::parse(configured_text());
    json["version"] = "0.2";
    EXPECT_FALSE(build_app_context(json.dump()));
}

TEST(CommandGrant, MainWindowGetsExactlyTheGrantedFrameworkCommands) {
    const auto& grant = main_window_grant();
    EXPECT_EQ(grant.size(), 94u);
    EXPECT_TRUE(std::is_sorted(grant.begin(), grant.end()));
    // `is_sorted` accepts equal neighbours, so duplicates need this second check. It finds them
    // all because sorting puts equal entries side by side.
    EXPECT_EQ(std::adjacent_find(grant.begin(), grant.end()), grant.end());

    struct Case {
        const char* label;
        bool local;
        const char* command;
        bool granted;
    };
    const Case cases[] = {
        {"main", true, "plugin:app|version", true},
        {"main", true, "plugin:event|listen", true},
        {"main", true, "plugin:window|start_dragging", true},
        {"main", true, "plugin:process|restart", true},
        {"main", true, "plugin:process|exit", false},
        {"main", true, "plugin:window|set_size", false},
        {"main", true, "plugin:window|hide", false},
        {"main", true, "plugin:autostart|enable", false},
        {"main", true, "plugin:updater|check", false},
        {"main", true, "run_cli", false},  // the shell's own commands are not framework commands
        {"main", false, "plugin:app|version", false},
        {"wifi-sign-in", true, "plugin:app|version", false},
        {"main2", true, "plugin:app|version", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_framework_command_granted(c.label, c.local, c.command), c.granted)
            << c.label << " " << c.command;
    }
}

TEST(ContentPolicy, HashAndNonceAreAddedToTheConfiguredPolicy) {
    // The hash carries its own quotes, while the nonce is passed bare and comes back wrapped as
    // 'nonce-N1'.
    const std::string hash = "'sha256-abc='";
    // An existing `style-src` gets the nonce at its end; the missing `script-src` is added with
    // 'self' before the hash. The next check is the reverse, and its trailing semicolon must not
    // produce an empty directive.
    EXPECT_EQ(amend_content_policy("default-src 'self'; style-src 'self' 'unsafe-inline'", hash, "N1"),
              "default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-N1'; script-src 'self' 'sha256-abc='");
    EXPECT_EQ(amend_content_policy("default-src 'self'; script-src 'self';", hash, "N2"),
              "default-src 'self'; script-src 'self' 'sha256-abc='; style-src 'self' 'nonce-N2'");
    EXPECT_EQ(fill_style_nonce("<style nonce=\"__HALVORAN_STYLE_NONCE__\"></style>", "xyz"),
              "<style nonce=\"xyz\"></style>");
}
