// The stand-in for the product's command-line program `halvoran`, built beside the shell for
// development, demos and tests. It answers the argument vectors that the shell and the web UI
// send with the product's JSON envelope ({"schema": ..., "data": {record}}) or its error object
// ({"schema": "halvoran.cli.error/v1", "data": {"message", "reason", "hint"}}), keeps a small
// simulated state, and writes down every run so tests can check what arrived.
//
// State directory: "--state DIR" when the shell passes it, else $HALVORAN_STANDIN_STATE (the dev
// script and the tests set it), else $XDG_STATE_HOME/halvoran-standin, else
// /tmp/halvoran-standin-<uid>. `status --json` and `status --local --json` report it, absolute,
// as `data.state_dir`. It holds:
//   standin-state.json   the simulated state (signed in, connected, modes, region, rules,
//                        devices, published ports, ...); delete it to start over
//   journal.jsonl        one JSON object per run, appended before the run does anything else:
//                          {"ts_unix_ms", "pid", "pgid", "uid" (the effective user),
//                           "args": [everything after the program],
//                           "managed_by": HALVORAN_MANAGED_BY or null,
//                           "stdin_kind": "null-device"|"pipe"|"file"|"tty"|"socket"|
//                                         "char-device"|"closed",
//                           "stdin": the text read (null when not read), "stdin_hex" instead
//                                    when it was not UTF-8,
//                           "open_fds": descriptors above 2 open at start,
//                           "grandchild_pid": when the scenario started one}
//   daemon-status.json   the background service's status file, rewritten once a second by a
//                        detached writer process while connected ("status-writer.pid")
//   scenario.json        optional; makes runs misbehave (below)
//
// scenario.json:
//   {"rules": [{
//       "args": ["disconnect"],   the run's own arguments begin with these ("--state" and the
//                                 deadline pair that the shell appends are not compared)
//       "exact": true,            ... or equal them
//       "times": 1,               applies to the first N matching runs only
//       "skip_stdin": true,       close standard input at once without reading it
//       "grandchild": true,       start a process in this run's process group that sleeps
//       "grandchild_sleep_ms": 60000,
//       "sleep_ms": 5000,         sleep before answering
//       "stdout_prefix": "log noise\n",   printed on standard output before the answer
//       "stderr": "text",         printed on standard error
//       "invalid_utf8": true,     print "bad bytes: \xFF\xFE\xC3( end\n" on both streams first
//       "large_output_bytes": N,  print N bytes of noise on each stream, interleaved, first
//       "fail": {"reason": "elevation-required", "message": "...", "hint": "..."},
//                                 answer with the error object and change nothing (exit 1)
//       "stdout": "text" | "stdout_hex": "7b7d",  answer with exactly this and change nothing
//       "exit_code": 3,           exit with this code
//       "signal": 9               end by this signal after answering
//     }],
//    "merge": {"status": {...}},  merged into the `data` of every answer of that command
//    "daemon_status": {...}}      merged into each daemon-status.json snapshot
//   The first matching rule applies.
//
// Simulated behaviour worth knowing: a fresh state is signed in and disconnected; connecting
// reports "connecting" for connect_delay_ms (1200) before "connected"; the code 000000 is refused
// for sign-in and account deletion; e-mail addresses beginning "unregistered" or "invite" have no
// account; "autostart on|off", "uninstall --yes" and "desktop-cli-link install|remove" answer
// "elevation-required" unless "--state" was passed (as the elevated worker does); a Disconnect
// that starts after its --desktop-action-not-after-unix-ms time refuses with
// "desktop-action-expired"; Worker port 8080 is always "port_unavailable".
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "standin.h"

using namespace standin;

namespace {

std::vector<int> open_descriptors() {
    std::vector<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return fds;
    int own = ::dirfd(dir);
    while (auto* entry = ::readdir(dir)) {
        int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9' && fd > 2 && fd != own)
            fds.push_back(fd);
    }
    ::closedir(dir);
    return fds;
}

fs::path state_directory(const std::optional<std::string>& state_arg) {
    std::error_code ec;
    if (state_arg && !state_arg->empty()) return fs::absolute(*state_arg, ec);
    if (const char* env = std::getenv("HALVORAN_STANDIN_STATE"); env && *env)
        return fs::absolute(env, ec);
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/')
        return fs::path(xdg) / "halvoran-standin";
    return fmt::format("/tmp/halvoran-standin-{}", ::getuid());
}

std::string stdin_kind() {
    struct stat st {};
    if (::fstat(0, &st) != 0) return "closed";
    if (S_ISFIFO(st.st_mode)) return "pipe";
    if (S_ISREG(st.st_mode)) return "file";
    if (S_ISSOCK(st.st_mode)) return "socket";
    if (S_ISCHR(st.st_mode)) {
        struct stat null_st {};
        if (::stat("/dev/null", &null_st) == 0 && null_st.st_rdev == st.st_rdev)
            return "null-device";
        return ::isatty(0) ? "tty" : "char-device";
    }
    return "other";
}

std::string read_stdin() {
    std::string text;
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    return text;
}

bool is_utf8(const std::string& text) {
    try {
        (void)Json(text).dump();
        return true;
    } catch (const Json::exception&) {
        return false;
    }
}

std::string to_hex(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

std::string from_hex(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

void append_journal(const fs::path& dir, const Json& entry) {
    std::string line = entry.dump() + "\n";
    int fd = ::open((dir / JOURNAL_FILE).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    write_all(fd, line);  // one append: lines of concurrent runs never interleave
    ::close(fd);
}

// The scenario rule for this run, counting it against the rule's "times".
Json matching_rule(Store& store, const Run& run) {
    if (!run.scenario.contains("rules") || !run.scenario["rules"].is_array()) return nullptr;
    for (const auto& rule : run.scenario["rules"]) {
        if (!rule.is_object() || !rule.contains("args") || !rule["args"].is_array()) continue;
        std::vector<std::string> words;
        for (const auto& word : rule["args"])
            if (word.is_string()) words.push_back(word);
        bool exact = rule.value("exact", false);
        if (exact ? run.args != words
                  : (words.size() > run.args.size() ||
                     !std::equal(words.begin(), words.end(), run.args.begin())))
            continue;
        if (rule.contains("times")) {
            Json& hits = store.state()["scenario_hits"];
            std::string key = rule.dump();
            int64_t used = hits.value(key, int64_t{0});
            if (used >= rule["times"].get<int64_t>()) continue;
            hits[key] = used + 1;
            store.changed();
        }
        return rule;
    }
    return nullptr;
}

void print_noise(size_t bytes) {
    std::string out_chunk, err_chunk;
    size_t written = 0, line = 0;
    while (written < bytes) {
        std::string text = fmt::format("standin noise line {:08} {:->40}\n", ++line, "");
        text.resize(std::min(text.size(), bytes - written));
        out_chunk += text;
        err_chunk += text;
        written += text.size();
        // Interleaved, so a reader that drains one stream before the other would stall us.
        if (out_chunk.size() >= 4096 || written >= bytes) {
            write_all(1, out_chunk);
            write_all(2, err_chunk);
            out_chunk.clear();
            err_chunk.clear();
        }
    }
}

int run_main(int argc, char** argv) {
    Json journal_entry{{"ts_unix_ms", now_unix_ms()},
                       {"pid", ::getpid()},
                       {"pgid", ::getpgrp()},
                       {"uid", ::geteuid()},
                       {"open_fds", open_descriptors()}};

    Run run;
    for (int i = 1; i < argc; ++i) run.argv.emplace_back(argv[i]);
    for (size_t i = 0; i < run.argv.size(); ++i) {
        const auto& arg = run.argv[i];
        if (arg == "--state" && i + 1 < run.argv.size()) {
            run.state_arg = run.argv[++i];
        } else if (arg == "--desktop-action-not-after-unix-ms" && i + 1 < run.argv.size()) {
            run.not_after_ms = std::atoll(run.argv[++i].c_str());
        } else {
            run.args.push_back(arg);
        }
    }
    run.json = std::find(run.args.begin(), run.args.end(), "--json") != run.args.end();
    run.elevated = run.state_arg.has_value();
    const char* managed_by = std::getenv("HALVORAN_MANAGED_BY");
    run.from_desktop = managed_by && std::string_view(managed_by) == "desktop-app";

    const fs::path dir = state_directory(run.state_arg);
    std::error_code ec;
    fs::create_directories(dir, ec);
    auto scenario = Json::parse(read_file(dir / SCENARIO_FILE), nullptr, false);
    run.scenario = scenario.is_object() ? scenario : Json::object();

    Store store(dir);
    Json rule = matching_rule(store, run);
    store.commit();
    auto flag = [&](const char* key) { return rule.is_object() && rule.value(key, false); };

    std::string kind = stdin_kind();
    journal_entry["stdin_kind"] = kind;
    journal_entry["stdin"] = nullptr;
    if (flag("skip_stdin")) {
        ::close(0);
    } else if (kind == "pipe" || kind == "file" || kind == "null-device" || kind == "socket") {
        run.input = read_stdin();
        if (is_utf8(run.input)) {
            journal_entry["stdin"] = run.input;
        } else {
            journal_entry["stdin_hex"] = to_hex(run.input);
        }
    }

    if (flag("grandchild")) {
        int sleep_ms = rule.value("grandchild_sleep_ms", 60000);
        pid_t pid = ::fork();
        if (pid == 0) {
            // Stays in this run's process group and keeps its output streams open.
            std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
            ::_exit(0);
        }
        if (pid > 0) journal_entry["grandchild_pid"] = pid;
    }
    journal_entry["args"] = run.argv;
    journal_entry["managed_by"] = managed_by ? Json(managed_by) : Json(nullptr);
    append_journal(dir, journal_entry);

    if (rule.is_object() && rule.contains("sleep_ms"))
        std::this_thread::sleep_for(std::chrono::milliseconds(rule["sleep_ms"].get<int64_t>()));

    if (rule.is_object()) {
        if (flag("invalid_utf8")) {
            write_all(1, "bad bytes: \xFF\xFE\xC3( end\n");
            write_all(2, "bad bytes: \xFF\xFE\xC3( end\n");
        }
        if (rule.contains("large_output_bytes"))
            print_noise(rule["large_output_bytes"].get<size_t>());
        if (rule.contains("stdout_prefix")) write_all(1, rule["stdout_prefix"].get<std::string>());
        if (rule.contains("stderr")) write_all(2, rule["stderr"].get<std::string>());
    }

    Reply reply;
    bool replaced = rule.is_object() && (rule.contains("stdout") || rule.contains("stdout_hex"));
    if (replaced) {
        write_all(1, rule.contains("stdout") ? rule["stdout"].get<std::string>()
                                             : from_hex(rule["stdout_hex"].get<std::string>()));
    } else if (rule.is_object() && rule.contains("fail")) {
        const Json& f = rule["fail"];
        reply.failure = Failure{
            f.value("message", fmt::format("simulated failure of {}", fmt::join(run.args, " "))),
            f.value("reason", ""), f.value("hint", ""), 1};
    } else if (run.not_after_ms && now_unix_ms() > *run.not_after_ms) {
        reply.failure = Failure{"the request arrived after its deadline; nothing was changed",
                                "desktop-action-expired", "choose Disconnect again", 1};
    } else {
        try {
            reply = run_command(store, run);
        } catch (const std::exception& e) {
            reply.failure = Failure{fmt::format("the stand-in could not run this: {}", e.what()),
                                    "internal", "", 70};
        }
        store.commit();
    }

    int code = 0;
    if (!replaced) {
        if (reply.failure) {
            code = reply.failure->exit_code;
            // The account deletion vectors carry no "--json", yet the program prints its error
            // object for them too (and its text on standard error), so the reason of a refused
            // code reaches the desktop app.
            const bool deletion = !run.args.empty() && run.args[0] == "delete-account";
            if (run.json || deletion) {
                Json error{{"schema", "halvoran.cli.error/v1"},
                           {"data", Json{{"message", reply.failure->message},
                                         {"reason", reply.failure->reason},
                                         {"hint", reply.failure->hint}}}};
                write_all(1, error.dump() + "\n");
            }
            if (!run.json) {
                std::string text = fmt::format("error: {}\n", reply.failure->message);
                if (!reply.failure->hint.empty())
                    text += fmt::format("hint: {}\n", reply.failure->hint);
                write_all(2, text);
            }
        } else {
            if (run.json) {
                const std::string first = run.args.empty() ? "" : run.args[0];
                if (run.scenario.contains("merge") && run.scenario["merge"].contains(first) &&
                    run.scenario["merge"][first].is_object() && reply.data.is_object())
                    reply.data.merge_patch(run.scenario["merge"][first]);
                Json envelope{{"schema", reply.schema}, {"data", reply.data}};
                write_all(1, envelope.dump() + "\n");
            } else {
                write_all(1, reply.text);
            }
            write_all(2, reply.err_text);
        }
    }
    if (rule.is_object() && rule.contains("exit_code")) code = rule["exit_code"].get<int>();
    if (rule.is_object() && rule.contains("signal")) {
        int sig = rule["signal"].get<int>();
        ::signal(sig, SIG_DFL);
        ::raise(sig);
    }
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == WRITER_ARGUMENT)
        return status_writer_main(argv[2]);
    try {
        return run_main(argc, argv);
    } catch (const std::exception& e) {
        write_all(2, fmt::format("halvoran stand-in: {}\n", e.what()));
        return 70;
    }
}
