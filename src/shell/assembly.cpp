#include "shell/process_entry.h"

namespace halvoran::shell {
int shell_main(int, char**) { return 0; }
}
