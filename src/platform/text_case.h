// Case folding for comparing paths the way Windows does: the Unicode lower-case mapping of one
// character, the same on every machine whatever the user's locale.
#pragma once

#include <cstdint>

namespace halvoran::platform {

// The simple (one-to-one) lower-case mapping of `code_point`; characters without one map to
// themselves.
uint32_t lower_case_code_point(uint32_t code_point);

}  // namespace halvoran::platform
