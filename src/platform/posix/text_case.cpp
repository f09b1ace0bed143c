#include "platform/text_case.h"

#include <locale.h>
#include <wctype.h>

namespace halvoran::platform {

uint32_t lower_case_code_point(uint32_t code_point) {
    // The C.UTF-8 locale's tables, not the user's locale: the same answer on every machine.
    static const locale_t unicode = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (unicode) return static_cast<uint32_t>(::towlower_l(static_cast<wint_t>(code_point), unicode));
    if (code_point >= 'A' && code_point <= 'Z') return code_point + ('a' - 'A');
    return code_point;
}

}  // namespace halvoran::platform
