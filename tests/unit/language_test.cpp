/*
 * Checks how a stored language preference and a locale passed by the caller become the language in
 * effect, which is saved in the preferences file and flagged in ui_locale_zh. The LanguageRules
 * tests call the pure rules; the fixture tests load and store in a temporary directory. The flag,
 * the refresh hook and the event loop are shared by the whole process, so SetUp installs test
 * values and TearDown takes them out. A refresh counts only once tray_refreshes() has run the
 * posted closures, so a test acts first and counts afterwards.
 */
#include "services/language.h"

#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "unit/test_support.h"

#include "platform/event_loop.h"
#include "services/preferences.h"

using namespace halvoran::core;
namespace fs = std::filesystem;

using halvoran::testing::read_text;
using halvoran::testing::TempDir;
using halvoran::testing::write_text;

namespace {

// Holds posted closures so a test can see that the tray refresh goes through the event loop.
class RecordingLoop : public halvoran::platform::EventLoop {
  public:
    void post(halvoran::platform::Closure fn) override {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(fn));
    }
    bool is_main_thread() const override { return true; }
    // The delay is dropped: a delayed closure joins the same queue and runs at the next
    // run_posted(), so no test waits on a clock.
    void post_after(std::chrono::milliseconds, halvoran::platform::Closure fn) override {
        post(std::move(fn));
    }
    int run_posted() {
        std::vector<halvoran::platform::Closure> pending;
        {
            std::lock_guard lock(mutex_);
            // Taking the whole queue under the lock and running it outside lets a closure post
            // again without locking the same mutex twice. Such a new closure waits for the next
            // call and is not in this count.
            pending.swap(posted_);
        }
        for (auto& fn : pending) fn();
        return static_cast<int>(pending.size());
    }

  private:
    std::mutex mutex_;
    std::vector<halvoran::platform::Closure> posted_;
};

class Language : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_loop_ = halvoran::platform::event_loop();
        halvoran::platform::install_event_loop(&loop_);
        // The hook holds a pointer to this fixture, so it must not outlive the test. It samples
        // the flag at the moment it runs, which shows whether the new language was already in
        // effect when the tray was rebuilt.
        set_tray_language_refresh_hook([this] {
            ++refreshes_;
            zh_seen_by_tray_ = ui_locale_zh.load();
        });
        // Each test starts in English, so a first Chinese answer is a change and a first English
        // one is not.
        ui_locale_zh.store(false);
    }
    void TearDown() override {
        set_tray_language_refresh_hook(nullptr);
        // loop_ is a member of the fixture, so the earlier loop has to be back in place before
        // loop_ is destroyed.
        halvoran::platform::install_event_loop(previous_loop_);
        ui_locale_zh.store(false);
    }
    // Runs what was posted and answers how many tray refreshes ran.
    int tray_refreshes() {
        loop_.run_posted();
        // Reading the count also resets it, so each call answers for the time since the call
        // before.
        return std::exchange(refreshes_, 0);
    }
    void store_file(std::string_view language, std::string_view effective) {
        DesktopPreferences p;
        p.language = language;
        p.effective_locale = effective;
        ASSERT_TRUE(save_preferences(dir_.path(), p));
    }
    DesktopPreferences stored() { return load_preferences(dir_.path()); }

    TempDir dir_;
    RecordingLoop loop_;
    halvoran::platform::EventLoop* previous_loop_ = nullptr;
    int refreshes_ = 0;
    bool zh_seen_by_tray_ = false;
};

void expect_answer(const LanguagePreference& answer, std::string_view preference,
                   std::string_view effective) {
    EXPECT_EQ(answer.preference, preference);
    EXPECT_EQ(answer.effective_locale, effective);
}

}  // namespace

TEST(LanguageRules, ResolveLocale) {
    // Letter case and whatever follows the language do not matter in these cases: "ZH_hant" gives
    // zh-CN. Nothing is trimmed, so " zh" with its leading space falls to English, as do the empty
    // tag and the single letter "z".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"zh", "zh-CN"}, {"zh-TW", "zh-CN"}, {"ZH_hant", "zh-CN"}, {"zh-Hans-CN", "zh-CN"},
        {"Zh", "zh-CN"}, {"", "en"},         {"z", "en"},          {"x", "en"},
        {"en-US", "en"}, {"fr", "en"},       {" zh", "en"},
    };
    for (const auto& [tag, expected] : cases) EXPECT_EQ(resolve_locale(tag), expected) << tag;
}

// The second argument counts only when the preference is, or falls back to, "system". Preferences
// are matched with their exact case: "EN" is unknown and becomes "system", and then the locale
// "zh" decides for zh-CN.
TEST(LanguageRules, NormalizePreference) {
    expect_answer(normalize_language_preference("en", "zh-CN"), "en", "en");
    expect_answer(normalize_language_preference("zh-CN", "en"), "zh-CN", "zh-CN");
    expect_answer(normalize_language_preference("system", "zh-TW"), "system", "zh-CN");
    expect_answer(normalize_language_preference("fr", "de"), "system", "en");
    expect_answer(normalize_language_preference("EN", "zh"), "system", "zh-CN");
}

TEST_F(Language, LoadStoresANewlyResolvedSystemLocale) {
    store_file("system", "en");
    expect_answer(load_language_preference(dir_.path(), "zh-TW"), "system", "zh-CN");
    EXPECT_EQ(stored().effective_locale, "zh-CN");
    EXPECT_TRUE(ui_locale_zh.load());
    // This has to run before the next check, because zh_seen_by_tray_ is set only when the posted
    // hook runs.
    EXPECT_EQ(tray_refreshes(), 1);
    EXPECT_TRUE(zh_seen_by_tray_) << "the tray rebuilds in the new language";

    // The file now says zh-CN, so the empty locale, which resolves to English, is again a
    // difference that must be saved.
    expect_answer(load_language_preference(dir_.path(), ""), "system", "en");
    EXPECT_FALSE(ui_locale_zh.load());
    EXPECT_EQ(stored().effective_locale, "en");
}

TEST_F(Language, LoadRewritesAnUnknownStoredValue) {
    store_file("fr", "en");
    // "x" resolves to the stored "en", so the unknown language text alone is the reason to rewrite
    // the file.
    expect_answer(load_language_preference(dir_.path(), "x"), "system", "en");
    EXPECT_EQ(stored().language, "system");
}

TEST_F(Language, LoadSavesNothingWhenTheFileAgrees) {
    const auto path = preferences_path(dir_.path());
    // Any save would show here: the writer indents its output and drops the unknown key, so
    // unchanged bytes prove that nothing was written.
    const std::string compact = R"({"language":"en","effective_locale":"en","extra":true})";
    write_text(path, compact);
    expect_answer(load_language_preference(dir_.path(), "zh-CN"), "en", "en");
    EXPECT_EQ(read_text(path), compact);
    EXPECT_EQ(tray_refreshes(), 0) << "the language in effect stayed English";
}

TEST_F(Language, LoadWithoutAConfigurationDirectoryUsesTheDefaults) {
    // With no directory the preference is the default "system", so the locale passed in decides.
    expect_answer(load_language_preference(std::nullopt, "zh-Hans"), "system", "zh-CN");
    EXPECT_TRUE(ui_locale_zh.load());
    EXPECT_EQ(tray_refreshes(), 1);
}

TEST_F(Language, StoreAcceptsOnlyTheThreeExactTexts) {
    store_file("en", "en");
    // The exact bytes are kept so that the end of the test can show that no rejected text reached
    // the file.
    const auto before = read_text(preferences_path(dir_.path()));
    for (const char* bad : {"EN", "zh-cn", "", "System"}) {
        const auto rejected = store_language_preference(dir_.path(), bad, "en");
        ASSERT_FALSE(rejected) << bad;
        EXPECT_EQ(rejected.error(), "unsupported language preference");
    }
    // The flag is set directly, without a store, to show that the error text follows the language
    // in effect. It must still be true after the rejected call, although that call passed an
    // English locale.
    ui_locale_zh.store(true);
    const auto in_chinese = store_language_preference(dir_.path(), "zh-cn", "en");
    ASSERT_FALSE(in_chinese);
    EXPECT_EQ(in_chinese.error(), "不支持的语言偏好");
    EXPECT_TRUE(ui_locale_zh.load());
    EXPECT_EQ(read_text(preferences_path(dir_.path())), before);
    EXPECT_EQ(tray_refreshes(), 0);
}

TEST_F(Language, StoreSavesFlagsAndRefreshesTheTray) {
    // No file exists yet, so this save creates it. The explicit choice wins over the "en-US"
    // locale.
    const auto answer = store_language_preference(dir_.path(), "zh-CN", "en-US");
    ASSERT_TRUE(answer) << answer.error();
    expect_answer(*answer, "zh-CN", "zh-CN");
    EXPECT_EQ(stored().language, "zh-CN");
    EXPECT_EQ(stored().effective_locale, "zh-CN");
    EXPECT_TRUE(ui_locale_zh.load());
    EXPECT_EQ(tray_refreshes(), 1);

    const auto system = store_language_preference(dir_.path(), "system", "fr");
    ASSERT_TRUE(system);
    expect_answer(*system, "system", "en");
    EXPECT_FALSE(ui_locale_zh.load());
}

// The tray is rebuilt when the language in effect changes, not on every answer: the web UI asks
// at every page load.
TEST_F(Language, TrayRefreshFollowsOnlyAChangeOfTheLanguageInEffect) {
    store_file("system", "en");
    struct Step {
        const char* label;
        std::function<void()> run;
        int refreshes;
        bool zh;
    };
    const auto load = [this](std::string_view locale) {
        // The view is copied into the closure and keeps pointing at the caller's text, which must
        // outlive the step; the literals in the table do.
        return [this, locale] { (void)load_language_preference(dir_.path(), locale); };
    };
    const auto store = [this](std::string_view preference, std::string_view locale) {
        return [this, preference, locale] {
            ASSERT_TRUE(store_language_preference(dir_.path(), preference, locale));
        };
    };
    // The order matters: each step starts from the file and the flag that the one before left. The
    // third step turns English into Chinese and expects one refresh, the fourth resolves to
    // Chinese again and expects none, and the seventh goes back to English through "fr" and
    // expects one.
    const Step steps[] = {
        {"page load, English as before", load("en-US"), 0, false},
        {"English chosen while English", store("en", "zh"), 0, false},
        {"system with a Chinese locale", store("system", "zh-TW"), 1, true},
        {"page load, still Chinese", load("zh-Hans"), 0, true},
        {"Chinese chosen while Chinese", store("zh-CN", "en"), 0, true},
        {"page load with an English locale, Chinese stored", load("en"), 0, true},
        {"system with another locale", store("system", "fr"), 1, false},
        {"no configuration directory, Chinese locale",
         [] { (void)load_language_preference(std::nullopt, "zh"); }, 1, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.label);
        step.run();
        EXPECT_EQ(ui_locale_zh.load(), step.zh);
        EXPECT_EQ(tray_refreshes(), step.refreshes);
        // Without a refresh the sampled value is left over from an earlier step and says nothing
        // about this one.
        if (step.refreshes > 0) {
            EXPECT_EQ(zh_seen_by_tray_, step.zh) << "the tray rebuilds in the new language";
        }
    }
}

TEST_F(Language, FailedStoreChangesNothing) {
    EXPECT_EQ(store_language_preference(std::nullopt, "en", "en").error(),
              std::string(CONFIG_DIR_UNKNOWN));

    // A regular file stands where a parent directory is needed, so the configuration directory
    // cannot be created and the save fails.
    write_text(dir_.path() / "file", "");
    const auto failed = store_language_preference(dir_.path() / "file" / "cfg", "zh-CN", "zh");
    ASSERT_FALSE(failed);
#ifndef _WIN32
    EXPECT_EQ(failed.error(), "Not a directory");
#else
    EXPECT_FALSE(failed.error().empty());  // in the system's own wording
#endif
    // The choice was Chinese, but the flag changes only after a successful save, so English stays
    // in effect and no refresh is posted.
    EXPECT_FALSE(ui_locale_zh.load());
    EXPECT_EQ(tray_refreshes(), 0);
}
