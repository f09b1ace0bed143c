/*
 * Finds the family that really renders the desktop's interface font and hands it to web pages as a
 * CSS custom property. The family name is read from the GTK settings on the calling thread,
 * fontconfig resolves it on a blocking worker, and the style sheet is added back on the main
 * thread. The result is either the keyword system-ui or a quoted family name.
 */
#include "platform/gtk/system_face.h"

#include <fontconfig/fontconfig.h>
#include <gtk/gtk.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/runtime.h"
#include "platform/event_loop.h"

namespace halvoran::platform::gtk {

namespace {

// Folds ASCII letters only, whatever the locale; bytes of other UTF-8 characters must match
// exactly.
bool same_family(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return g_ascii_tolower(static_cast<char>(x)) == g_ascii_tolower(static_cast<char>(y));
           });
}

}  // namespace

std::string css_string(std::string_view text) {
    std::string out = "\"";
    // Unsigned, so that UTF-8 bytes from 0x80 up pass through unchanged; as negative chars they
    // would fall under the control character test. A newline becomes \a and a space.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            // A hex escape ends at the space after it.
            out += fmt::format("\\{:x} ", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string system_face_value(std::string_view requested, const std::vector<std::string>& matched) {
    if (requested.empty() || matched.empty() || matched.front().empty()) return "system-ui";
    // A match may carry several names for one family, so each is compared. Requested "Cantarell"
    // with matches {"Noto Sans"} gives "Noto Sans" in quotes; with {"cantarell"} it gives
    // system-ui.
    for (const auto& name : matched) {
        if (same_family(name, requested)) return "system-ui";
    }
    return css_string(matched.front());
}

std::string interface_font_family() {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return {};
    gchar* name = nullptr;
    g_object_get(settings, "gtk-font-name", &name, nullptr);
    if (!name) return {};
    PangoFontDescription* description = pango_font_description_from_string(name);
    g_free(name);
    const char* family = pango_font_description_get_family(description);
    std::string result = family ? family : "";
    pango_font_description_free(description);
    return result;
}

std::vector<std::string> fontconfig_match_families(const std::string& family) {
    std::vector<std::string> names;
    if (family.empty()) return names;
    FcPattern* pattern = FcPatternCreate();
    if (!pattern) return names;
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    // Both substitutions must run before FcFontMatch, which expects a pattern with the configured
    // rules and defaults filled in.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    if (!match) return names;
    FcChar8* name = nullptr;
    for (int i = 0; FcPatternGetString(match, FC_FAMILY, i, &name) == FcResultMatch; ++i) {
        // The string belongs to the match, so it is copied before the pattern is destroyed.
        names.emplace_back(reinterpret_cast<const char*>(name));
    }
    FcPatternDestroy(match);
    return names;
}

void provide_system_face(WebKitUserContentManager* content, const char* const* allow) {
    std::vector<std::string> origins;
    for (auto* p = allow; p && *p; ++p) origins.emplace_back(*p);
    // This reference keeps the manager alive across both thread hops; the main thread callback
    // drops it last.
    auto* manager = WEBKIT_USER_CONTENT_MANAGER(g_object_ref(content));
    core::spawn_blocking([manager, family = interface_font_family(), origins = std::move(origins)] {
        const auto value = system_face_value(family, fontconfig_match_families(family));
        post_to_main([manager, value, origins] {
            std::vector<const char*> allow_list;
            // These pointers borrow from the captured origins, and the list must end in a null.
            for (const auto& origin : origins) allow_list.push_back(origin.c_str());
            allow_list.push_back(nullptr);
            const auto css = fmt::format(":root {{ {}: {}; }}", SYSTEM_FACE_PROPERTY, value);
            WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
                css.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_STYLE_LEVEL_USER,
                allow_list.data(), nullptr);
            webkit_user_content_manager_add_style_sheet(manager, sheet);
            webkit_user_style_sheet_unref(sheet);
            g_object_unref(manager);
        });
    }, "system face");
}

}  // namespace halvoran::platform::gtk
