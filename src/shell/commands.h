// Attaches the bodies of the native commands to the dispatcher: the shell's own and the routes
// into the modules that own the rest.
#pragma once

namespace halvoran::shell {

void register_shell_commands();

}  // namespace halvoran::shell
