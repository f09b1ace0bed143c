// The elevated worker mode: runs one administrator action and answers over loopback.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halvoran::cli {

// Returns the process exit code.
int run_elevated_worker(uint16_t port, const std::string& token, const std::vector<std::string>& cli_args);

}  // namespace halvoran::cli
