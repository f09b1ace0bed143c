// Test scaffolding: stands in for pkexec, the program that raises the administrator prompt.
// Called as pkexec is, with the program's absolute path and its arguments, it either "approves"
// and becomes that program (exec, so the exit code is the program's own) or answers as pkexec
// does when the user dismisses its dialog: a line on standard error and exit code 126.
//
//   HALVORAN_STANDIN_ELEVATOR_ANSWER   "approve" (default) or "declined"
//   HALVORAN_STANDIN_ELEVATOR_JOURNAL  a file that gets one JSON line per call:
//                                      {"program", "args": [...], "answer"}
//   HALVORAN_STANDIN_ELEVATOR_BEFORE   a program run with the same arguments, and waited for,
//                                      before an approved program starts (what another process
//                                      of the asking user might do while the prompt is open)
//
// A test that runs the shell as an ordinary user installs a copy set-user-ID root, as pkexec is
// installed, where only that user can reach it. The approved program then runs as root the way
// pkexec runs it: real and effective IDs 0, no supplementary groups, PKEXEC_UID naming the user
// who asked. The journal and the program run before are still the asking user's.
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

constexpr int DISMISSED_EXIT_CODE = 126;
constexpr int FAILED_EXIT_CODE = 127;

void write_journal(const nlohmann::json& entry) {
    const char* path = std::getenv("HALVORAN_STANDIN_ELEVATOR_JOURNAL");
    if (!path || !*path) return;
    const std::string line = entry.dump() + "\n";
    // With the asking user's rights, whatever this program's own are.
    const uid_t effective = ::geteuid();
    if (::seteuid(::getuid()) != 0) return;
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (::seteuid(effective) != 0) ::_exit(FAILED_EXIT_CODE);
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

// Set-user-ID root: the whole process becomes root, as pkexec makes the program it runs.
bool become_root_if_installed_so() {
    const uid_t asking = ::getuid();
    if (::geteuid() != 0 || asking == 0) return true;
    if (::setgroups(0, nullptr) != 0 || ::setgid(0) != 0 || ::setuid(0) != 0) return false;
    return ::setenv("PKEXEC_UID", std::to_string(asking).c_str(), 1) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argv[1][0] != '/') {
        std::fprintf(stderr, "standin-elevator: the program must be given by absolute path\n");
        return FAILED_EXIT_CODE;
    }
    const char* answer_env = std::getenv("HALVORAN_STANDIN_ELEVATOR_ANSWER");
    const std::string answer = answer_env && *answer_env ? answer_env : "approve";
    write_journal({{"program", argv[1]},
                   {"args", std::vector<std::string>(argv + 2, argv + argc)},
                   {"answer", answer}});
    if (answer == "declined") {
        std::fprintf(stderr, "Error executing command as another user: Request dismissed\n");
        return DISMISSED_EXIT_CODE;
    }
    if (const char* before = std::getenv("HALVORAN_STANDIN_ELEVATOR_BEFORE"); before && *before) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setuid(::getuid()) != 0) ::_exit(FAILED_EXIT_CODE);
            argv[0] = const_cast<char*>(before);
            ::execv(before, argv);
            ::_exit(FAILED_EXIT_CODE);
        }
        int status = 0;
        if (pid > 0) ::waitpid(pid, &status, 0);
    }
    if (!become_root_if_installed_so()) {
        std::perror("standin-elevator: cannot become root");
        return FAILED_EXIT_CODE;
    }
    ::execv(argv[1], argv + 1);
    std::perror("standin-elevator: cannot run the program");
    return FAILED_EXIT_CODE;
}
