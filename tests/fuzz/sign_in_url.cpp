// The Wi-Fi sign-in window's reading of an address, which comes from the network's captive
// portal: whatever the text, an address it calls safe is a plain web address with a host, no
// user part, and nothing another reader could split differently.
#include <cstddef>
#include <cstdint>

#include "desktop/captive_window.h"
#include "fuzz_support.h"

using namespace halvoran;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto text = fuzz::as_text(data, size);
    const auto url = desktop::parse_url(text);
    const bool allowed = desktop::allow_sign_in_navigation(text);
    if (!url) {
        FUZZ_CHECK(!allowed || text == "about:blank");
        FUZZ_CHECK(!desktop::parse_sign_in_url(text, false));
        return 0;
    }
    FUZZ_CHECK(url->text == text);
    if (desktop::is_safe_sign_in_url(*url)) {
        FUZZ_CHECK(url->scheme == "http" || url->scheme == "https");
        FUZZ_CHECK(!url->host.empty());
        FUZZ_CHECK(!url->has_user && !url->has_password);
        FUZZ_CHECK(allowed);
        for (char c : text) FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 && c != '\\' && c != 0x7f);
        FUZZ_CHECK(desktop::parse_sign_in_url(text, true).has_value());
    } else {
        FUZZ_CHECK(!allowed || text == "about:blank");
    }
    return 0;
}
