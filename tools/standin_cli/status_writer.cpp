// The background service's part: while connected, a detached process rewrites
// "daemon-status.json" once a second with growing byte counters. Connect starts it, disconnect
// stops it; every write happens under the state lock, so a disconnect can never be followed by
// a stale "connected" snapshot.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "standin.h"

namespace standin {

namespace {

std::optional<pid_t> recorded_writer(const fs::path& dir) {
    auto text = read_file(dir / WRITER_PID_FILE);
    if (text.empty()) return std::nullopt;
    try {
        return static_cast<pid_t>(std::stol(text));
    } catch (...) {
        return std::nullopt;
    }
}

// True when `pid` is a live status writer for this directory, so a reused process id is never
// signalled.
bool is_our_writer(pid_t pid, const fs::path& dir) {
    auto stat = read_file(fmt::format("/proc/{}/stat", pid));
    auto close_paren = stat.rfind(')');
    if (stat.empty() || close_paren == std::string::npos || close_paren + 2 >= stat.size() ||
        stat[close_paren + 2] == 'Z')
        return false;
    auto cmdline = read_file(fmt::format("/proc/{}/cmdline", pid));
    return cmdline.find(WRITER_ARGUMENT) != std::string::npos &&
           cmdline.find(dir.string()) != std::string::npos;
}

Json snapshot(const Json& state, const Json& scenario, const std::string& instance_id,
              const uint64_t counters[4]) {
    bool starting = now_unix_ms() - state["connect_started_ms"].get<int64_t>() <
                    state["connect_delay_ms"].get<int64_t>();
    Json out{
        {"instance_id", instance_id},
        {"written_at_unix", now_unix_secs()},
        {"connection_state", starting ? "connecting" : "connected"},
        {"network_access", state["network_access"]},
        {"captive_portal_url", ""},
        {"tunnel_rx_bytes", counters[0]},
        {"tunnel_tx_bytes", counters[1]},
        {"public_exit_rx_bytes", counters[2]},
        {"public_exit_tx_bytes", counters[3]},
    };
    if (scenario.contains("daemon_status") && scenario["daemon_status"].is_object())
        out.merge_patch(scenario["daemon_status"]);
    return out;
}

Json load_scenario(const fs::path& dir) {
    auto parsed = Json::parse(read_file(dir / SCENARIO_FILE), nullptr, false);
    return parsed.is_object() ? parsed : Json::object();
}

}  // namespace

void start_status_writer(Store& store) {
    const auto& dir = store.dir();
    if (auto pid = recorded_writer(dir); pid && is_our_writer(*pid, dir)) return;
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return;
    std::string self_text = self.string();
    std::string dir_text = dir.string();
    std::string argument(WRITER_ARGUMENT);

    // Double fork: the writer belongs to no one's process group or session, so a deadline kill
    // of a run (which ends the run's whole group) leaves it alone, and nobody has to reap it.
    pid_t first = ::fork();
    if (first < 0) return;
    if (first == 0) {
        ::setsid();
        pid_t second = ::fork();
        if (second != 0) ::_exit(0);
        int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
        }
        ::close_range(3, ~0U, 0);
        char* argv[] = {self_text.data(), argument.data(), dir_text.data(), nullptr};
        ::execv(self_text.c_str(), argv);
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
}

void stop_status_writer(Store& store) {
    const auto& dir = store.dir();
    if (auto pid = recorded_writer(dir); pid && is_our_writer(*pid, dir)) ::kill(*pid, SIGTERM);
    std::error_code ec;
    fs::remove(dir / WRITER_PID_FILE, ec);
    // The last word of the service: the tunnel is down and the counters start again.
    Json last{
        {"instance_id", "standin-stopped"},
        {"written_at_unix", now_unix_secs()},
        {"connection_state", "disconnected"},
        {"network_access", store.state()["network_access"]},
        {"captive_portal_url", ""},
        {"tunnel_rx_bytes", 0},
        {"tunnel_tx_bytes", 0},
        {"public_exit_rx_bytes", 0},
        {"public_exit_tx_bytes", 0},
    };
    write_file_atomic(dir / DAEMON_STATUS_FILE, last.dump() + "\n");
}

int status_writer_main(const fs::path& dir) {
    const std::string own_pid = fmt::format("{}", ::getpid());
    const std::string instance_id = fmt::format("standin-{}-{}", ::getpid(), now_unix_ms());
    uint64_t counters[4] = {0, 0, 0, 0};
    std::mt19937_64 random(static_cast<uint64_t>(now_unix_ms()));
    bool first = true;
    while (true) {
        {
            std::error_code ec;
            if (!fs::is_directory(dir, ec)) return 0;  // the state went away (a test cleaned up)
            Store store(dir);
            Json& state = store.state();
            if (!state["connected"].get<bool>()) return 0;
            if (first) {
                write_file_atomic(dir / WRITER_PID_FILE, own_pid);
                first = false;
            } else if (read_file(dir / WRITER_PID_FILE) != own_pid) {
                return 0;  // stopped, or another writer took over
            }
            write_file_atomic(
                dir / DAEMON_STATUS_FILE,
                snapshot(state, load_scenario(dir), instance_id, counters).dump() + "\n");
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        counters[0] += 150000 + random() % 100000;
        counters[1] += 30000 + random() % 30000;
        counters[2] += 60000 + random() % 40000;
        counters[3] += 10000 + random() % 10000;
    }
}

}  // namespace standin
