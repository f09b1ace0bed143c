// The update check program: one check over the update feeds, its answer on standard output
// (updater/update_check.h, outcome_text). The shell runs it for each update check, so the
// libraries a check loads end with this process.
#include <cstdio>
#include <string>

#include "platform/child_process.h"
#include "updater/update_check.h"

int main(int argc, char**) {
    if (argc != 1) {
        std::fputs("halvoran-update-check takes no arguments: the shell runs it\n", stderr);
        return 2;
    }
    halvoran::platform::ignore_sigpipe();
    const auto text =
        halvoran::updater::outcome_text(halvoran::updater::check_configured_feeds()) + "\n";
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    return written && std::fflush(stdout) == 0 ? 0 : 1;
}
