// The environment as the platform layer's callers read it: the one reader of
// core/environment.h, which the shell log also uses below the platform seam.
#pragma once

#include "core/environment.h"

namespace halvoran::platform {

using core::environment_variable;

}  // namespace halvoran::platform
