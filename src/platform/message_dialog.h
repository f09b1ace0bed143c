// A message box for a process that runs no application of its own (the installer process of a
// Linux update): shown on the desktop and waited for until the user closes it.
#pragma once

#include <string>

namespace halvoran::platform {

struct MessageDialog {
    std::string title;
    std::string heading;  // the one-line statement
    std::string body;     // what happened and what comes next
    std::string button;   // the one button, which closes it
};

// Blocking; false when there is no display to show it on (nothing is shown then).
bool show_message_dialog(const MessageDialog& dialog);

}  // namespace halvoran::platform
