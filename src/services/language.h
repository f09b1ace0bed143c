// The interface language: the user's choice ("system", "en" or "zh-CN") turned, with the
// system locale the web UI reports, into the language in effect, stored in the preferences,
// mirrored in ui_locale_zh and handed to the tray for a rebuild.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "services/result_records.h"

namespace halvoran::core {

// LanguagePreference {preference, effective_locale}, the answer of both language commands, is
// one of the command result records (core/result_records.h), which also writes its JSON form.

// "zh-CN" for every tag that begins with "zh" in any case, "en" for everything else.
std::string_view resolve_locale(std::string_view tag);

// "en" and "zh-CN" stand for themselves; anything else, "system" included, is "system" with the
// system locale resolved.
LanguagePreference normalize_language_preference(std::string_view preference,
                                                 std::string_view system_locale);

// The body of `get_language_preference`: never fails. Without a configuration directory it
// answers from the defaults and saves nothing; a failed save is ignored.
LanguagePreference load_language_preference(const std::optional<std::filesystem::path>& config_dir,
                                            std::string_view system_locale);
LanguagePreference load_language_preference(std::string_view system_locale);

// The body of `set_language_preference`: only the three exact texts are accepted. On a failure
// nothing changes (flag and tray included).
std::expected<LanguagePreference, std::string> store_language_preference(
    const std::optional<std::filesystem::path>& config_dir, std::string_view preference,
    std::string_view system_locale);
std::expected<LanguagePreference, std::string> store_language_preference(
    std::string_view preference, std::string_view system_locale);

// The tray's rebuild in the language of ui_locale_zh, posted to the main thread after a language
// answer that changed ui_locale_zh. Until the tray sets it, nothing is posted.
void set_tray_language_refresh_hook(std::function<void()> hook);

}  // namespace halvoran::core
