#include "cli/elevated_worker.h"

namespace halvoran::cli {

// Administrator actions are not wired yet: the worker cannot run the program.
int run_elevated_worker(uint16_t, const std::string&, const std::vector<std::string>&) { return 1; }

}  // namespace halvoran::cli
