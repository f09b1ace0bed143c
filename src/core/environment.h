// The process's environment variables as the shell's UTF-8 text. Windows keeps them in UTF-16,
// and its getenv answers them in the ANSI code page, which cannot hold every name a user has:
// there they are read as UTF-16 and converted (src/platform/win32/environment.cpp, as the file
// calls of atomic_write.h are); elsewhere getenv gives the bytes as they are
// (src/core/environment.cpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvoran::core {

// The value as it is now; absent when the variable is unset, or on Windows when its value is not
// Unicode text (a lone half of a surrogate pair). On POSIX the value is the bytes as they are.
std::optional<std::string> environment_variable(std::string_view name);

}  // namespace halvoran::core
