/*
 * Splits a policy at its semicolons, adds the script hash and style nonce to the matching
 * directives, and joins the result again. The nonce put into the policy must be the one filled
 * into the page, or the browser refuses the inline style.
 */
#include "app/content_policy.h"

#include <vector>

#include "app/embedded_assets.h"

namespace halvoran::app {
namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

}  // namespace

std::string amend_content_policy(std::string_view policy, std::string_view script_hash,
                                 std::string_view style_nonce) {
    std::vector<std::string> directives;
    bool has_script_src = false;
    bool has_style_src = false;
    size_t start = 0;
    // An empty policy or a trailing ";" gives one empty piece, which is skipped; start then passes
    // the size and ends the loop.
    while (start <= policy.size()) {
        auto end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        auto directive = std::string(trim(policy.substr(start, end - start)));
        start = end + 1;
        if (directive.empty()) continue;
        const auto name = directive.substr(0, directive.find(' '));
        if (name == "script-src") {
            has_script_src = true;
            directive += " " + std::string(script_hash);
        } else if (name == "style-src") {
            has_style_src = true;
            directive += " 'nonce-" + std::string(style_nonce) + "'";
        }
        directives.push_back(std::move(directive));
    }
    // Without its own directive a browser falls back to default-src, which carries neither nonce
    // nor hash. So "default-src 'self'" gains both a style-src and a script-src at its end.
    if (!has_style_src) directives.push_back("style-src 'self' 'nonce-" + std::string(style_nonce) + "'");
    if (!has_script_src) directives.push_back("script-src 'self' " + std::string(script_hash));

    std::string out;
    for (const auto& directive : directives) {
        if (!out.empty()) out += "; ";
        out += directive;
    }
    return out;
}

std::string fill_style_nonce(std::string page, std::string_view style_nonce) {
    size_t at = 0;
    while ((at = page.find(STYLE_NONCE_PLACEHOLDER, at)) != std::string::npos) {
        page.replace(at, STYLE_NONCE_PLACEHOLDER.size(), style_nonce);
        // Steps over the inserted nonce so that it is not searched again.
        at += style_nonce.size();
    }
    return page;
}

}  // namespace halvoran::app
