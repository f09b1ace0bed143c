/*
 * Turns a language choice and a system locale into the pair kept in the preferences, then brings
 * the running process into line. Loading settles the pair on the stored record inside
 * update_preferences, while storing checks and settles it beforehand and only writes it there. A
 * load, or a store that was saved, ends in apply_locale once the preferences lock is released.
 * Only a real change of ui_locale_zh goes on to the tray hook, which has its own mutex and runs on
 * the main thread.
 */
#include "services/language.h"

#include <memory>
#include <mutex>

#include "platform/event_loop.h"
#include "platform/paths.h"
#include "services/preferences.h"

namespace halvoran::core {
namespace {

constexpr std::string_view UNSUPPORTED_EN = "unsupported language preference";
constexpr std::string_view UNSUPPORTED_ZH = "不支持的语言偏好";

std::mutex g_hook_mutex;
std::shared_ptr<const std::function<void()>> g_tray_refresh;  // under g_hook_mutex

void refresh_tray() {
    // The pointer is copied under the lock and used outside it, so posting never holds
    // g_hook_mutex. The posted task owns its copy, so a hook replaced meanwhile stays alive until
    // the task has run.
    std::shared_ptr<const std::function<void()>> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_tray_refresh;
    }
    if (!hook || !*hook) return;
    platform::post_to_main([hook] { (*hook)(); });
}

// Sets ui_locale_zh for the language in effect and, when that changed it, has the tray rebuilt
// in the new language. The web UI asks at every page load, which mostly changes nothing.
void apply_locale(std::string_view effective) {
    const bool zh = effective == "zh-CN";
    // The exchange sets the flag and returns the old value in one step, so of two threads making
    // the same change only one posts a rebuild.
    if (ui_locale_zh.exchange(zh) != zh) refresh_tray();
}

}  // namespace

std::string_view resolve_locale(std::string_view tag) {
    // The size test comes first so that an empty or one-letter tag is never indexed past its end;
    // both give "en". "ZH-Hant" gives "zh-CN".
    if (tag.size() >= 2 && (tag[0] == 'z' || tag[0] == 'Z') && (tag[1] == 'h' || tag[1] == 'H')) {
        return "zh-CN";
    }
    return "en";
}

LanguagePreference normalize_language_preference(std::string_view preference,
                                                 std::string_view system_locale) {
    if (preference == "en") return {"en", "en"};
    if (preference == "zh-CN") return {"zh-CN", "zh-CN"};
    return {"system", std::string(resolve_locale(system_locale))};
}

LanguagePreference load_language_preference(const std::optional<std::filesystem::path>& config_dir,
                                            std::string_view system_locale) {
    LanguagePreference answer;
    // Runs under the non-recursive preferences lock, so it must not load or save preferences
    // itself. It fills `answer` before any save is tried, which is why the answer survives a
    // failed one.
    auto decide = [&](DesktopPreferences& stored) {
        answer = normalize_language_preference(stored.language, system_locale);
        // Returning false here avoids a file write at every page load. A stored {"system", "en"}
        // met by the locale "zh-TW" becomes {"system", "zh-CN"} and is saved once.
        if (answer.preference == stored.language &&
            answer.effective_locale == stored.effective_locale) {
            return false;
        }
        stored.language = answer.preference;
        stored.effective_locale = answer.effective_locale;
        return true;
    };
    if (config_dir) {
        (void)update_preferences(*config_dir, decide);  // a failed save still answers
    } else {
        auto defaults = default_preferences();
        // Only `answer` matters here; the edited defaults and the returned flag are dropped.
        decide(defaults);
    }
    apply_locale(answer.effective_locale);
    return answer;
}

LanguagePreference load_language_preference(std::string_view system_locale) {
    return load_language_preference(platform::app_config_dir(), system_locale);
}

std::expected<LanguagePreference, std::string> store_language_preference(
    const std::optional<std::filesystem::path>& config_dir, std::string_view preference,
    std::string_view system_locale) {
    // Checked before normalizing, which would quietly turn an unknown text such as "fr" into
    // "system" and save that as the user's choice.
    if (preference != "system" && preference != "en" && preference != "zh-CN") {
        return std::unexpected(std::string(ui_locale_zh.load() ? UNSUPPORTED_ZH : UNSUPPORTED_EN));
    }
    if (!config_dir) return std::unexpected(std::string(CONFIG_DIR_UNKNOWN));
    const auto answer = normalize_language_preference(preference, system_locale);
    auto saved = update_preferences(*config_dir, [&](DesktopPreferences& stored) {
        stored.language = answer.preference;
        stored.effective_locale = answer.effective_locale;
        return true;
    });
    if (!saved) return std::unexpected(saved.error());
    // Must follow the save check, so that a failed save leaves the flag and the tray untouched.
    apply_locale(answer.effective_locale);
    return answer;
}

std::expected<LanguagePreference, std::string> store_language_preference(
    std::string_view preference, std::string_view system_locale) {
    return store_language_preference(platform::app_config_dir(), preference, system_locale);
}

void set_tray_language_refresh_hook(std::function<void()> hook) {
    // An empty function is stored as a null pointer, so passing one switches the refresh off.
    auto shared = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
    std::lock_guard lock(g_hook_mutex);
    g_tray_refresh = std::move(shared);
}

}  // namespace halvoran::core
