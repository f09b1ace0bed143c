// The face the web UI's "system-ui" stands for, told to the page ahead of its first style.
//
// WebKit draws `system-ui` with the desktop's interface font (GTK's gtk-font-name). When that
// family is not installed under its own name, as on a desktop whose default font was never
// installed, WebKit rejects it and tries each later family of the page's list instead, for every
// size and weight the page uses: about fifty fontconfig matches before the first status, each
// about a millisecond. Fontconfig would draw the interface font with a known substitute, so the
// window resolves it once and gives the page that family through a custom property on the root
// element; the page's font lists start with it. The face drawn stays the same wherever the
// interface font is installed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <webkit2/webkit2.h>

namespace halvoran::platform::gtk {

// The custom property the page's style sheet reads.
inline constexpr const char* SYSTEM_FACE_PROPERTY = "--halvoran-system-face";

// `requested` is the interface font's family; `matched` the family names of the face fontconfig
// draws it with (empty when nothing matched). The value is `system-ui` when WebKit can use the
// family itself, else the matched face's first family as a CSS string.
std::string system_face_value(std::string_view requested, const std::vector<std::string>& matched);

// A CSS string literal holding `text`: quotes, backslashes and control characters escaped.
std::string css_string(std::string_view text);

// The family of GTK's interface font (empty when none is set). Main thread only.
std::string interface_font_family();

// The family names of the face fontconfig draws `family` with. Any thread.
std::vector<std::string> fontconfig_match_families(const std::string& family);

// Resolves the interface font off the main thread and adds the property to `content`'s style
// sheets, for the app origin's top frame, before the page is likely to need it. If it lands later
// the page is restyled once; until then its lists fall back to `system-ui` as before.
void provide_system_face(WebKitUserContentManager* content, const char* const* allow);

}  // namespace halvoran::platform::gtk
