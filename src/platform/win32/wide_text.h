// UTF-8, the text of the whole shell, to and from UTF-16, the text of the Windows API, and the
// system's error texts in UTF-8. The one place that converts; every call into a wide Windows
// function goes through it.
#pragma once

#include <string>
#include <string_view>

namespace halvoran::platform::win32 {

// Invalid UTF-8 becomes U+FFFD, one per maximal invalid subsequence, as the system converts it.
std::wstring to_wide(std::string_view utf8);
// An unpaired surrogate becomes U+FFFD. Windows names may hold one (they are sequences of 16-bit
// units, not of characters); such a name does not survive the round trip and cannot be opened
// again through its UTF-8 form.
std::string from_wide(std::wstring_view utf16);
// Whether the text holds no unpaired surrogate, so that from_wide keeps every character.
bool is_unicode(std::wstring_view utf16);

// The system's text for a Windows error code (GetLastError's), without its trailing full stop
// and line break; "system error N" when the system has none.
std::string system_error_text(unsigned long code);
// The same for the calling thread's last error.
std::string last_error_text();

}  // namespace halvoran::platform::win32
