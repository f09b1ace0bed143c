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
// pkexec runs it: real and effective IDs 0, no supplementary groups, in root's home folder, with
// pkexec's environment (the locale and terminal variables it keeps, root's HOME, USER, LOGNAME,
// pkexec's PATH, and PKEXEC_UID naming the user who asked; not the display, which no action of
// ours lets through). The journal and the program run before are still the asking user's.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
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

// What pkexec keeps of the asking user's environment (without an action that allows the GUI).
constexpr const char* KEPT_VARIABLES[] = {
    "SHELL",       "LANG",       "LINGUAS", "LANGUAGE", "LC_COLLATE", "LC_CTYPE", "LC_MESSAGES",
    "LC_MONETARY", "LC_NUMERIC", "LC_TIME", "LC_ALL",   "TERM",       "COLORTERM"};

// Set-user-ID root: the whole process becomes root, as pkexec makes the program it runs.
bool become_root_if_installed_so() {
    const uid_t asking = ::getuid();
    if (::geteuid() != 0 || asking == 0) return true;
    if (::setgroups(0, nullptr) != 0 || ::setgid(0) != 0 || ::setuid(0) != 0) return false;
    std::vector<std::pair<std::string, std::string>> kept;
    for (const char* name : KEPT_VARIABLES)
        if (const char* value = std::getenv(name)) kept.emplace_back(name, value);
    const passwd* root = ::getpwuid(0);
    if (root == nullptr || ::clearenv() != 0) return false;
    for (const auto& [name, value] : kept) ::setenv(name.c_str(), value.c_str(), 1);
    return ::setenv("HOME", root->pw_dir, 1) == 0 && ::setenv("USER", root->pw_name, 1) == 0 &&
           ::setenv("LOGNAME", root->pw_name, 1) == 0 &&
           ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1) == 0 &&
           ::setenv("PKEXEC_UID", std::to_string(asking).c_str(), 1) == 0 &&
           ::chdir(root->pw_dir) == 0;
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
