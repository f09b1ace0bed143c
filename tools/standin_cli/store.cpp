/*
 * Loads the simulated state from disk under a cross-process file lock and writes it back whole,
 * with the clock, random and file helpers the other files share. The first state() call takes the
 * lock and reads the file over the defaults; later calls return that same copy until commit()
 * saves it, if marked changed, and unlocks. Edits therefore need state() first, then changed(),
 * then commit() or the destructor.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>

#include <fmt/format.h>

#include "standin.h"

namespace standin {

int64_t now_unix_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t now_unix_secs() {
    return now_unix_ms() / 1000;
}

// Each pass keeps the low 8 bits of one draw as two digits, so 4 bytes give 8 characters.
std::string random_hex(size_t bytes) {
    std::random_device device;
    std::string out;
    for (size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", device() & 0xFF);
    return out;
}

// Reads to end of stream instead of asking for a size, which also suits /proc files, whose
// reported size is 0.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary sits beside the target so the rename stays on one filesystem and readers see the
// old or the new text, never half. The process id keeps concurrent writers' temporaries apart.
void write_file_atomic(const fs::path& path, std::string_view text) {
    auto temporary = path;
    temporary += fmt::format(".tmp-{}", ::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    std::error_code ec;
    fs::rename(temporary, path, ec);
    if (ec) fs::remove(temporary, ec);
}

// One write may accept only part of the text, so the loop drops what was taken and sends the rest.
void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n > 0) {
            text.remove_prefix(static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

Json default_state() {
    return Json{
        {"logged_in", true},
        {"account", "dev@halvoran.test"},
        {"device_id", "dev-7f3a9c21d4e5b6a8c0"},
        {"remembered_email", "dev@halvoran.test"},
        {"pending_login_email", ""},
        {"connected", false},
        {"connect_started_ms", 0},
        {"connect_delay_ms", 1200},
        {"intent_connected", nullptr},
        {"intent_since_unix", 0},
        {"network_access", "online"},
        {"network", "proxy"},
        {"routing", "smart"},
        {"profile_revision", 1},
        {"last_profile_change", nullptr},
        {"rules", Json::array({Json{{"match", "DOMAIN-SUFFIX,example.com"}, {"action", "worker"}},
                               Json{{"match", "IP-CIDR,192.168.50.0/24"}, {"action", "direct"}}})},
        {"devices",
         Json::array({Json{{"id", "dev-7f3a9c21d4e5b6a8c0"},
                           {"name", "This laptop"},
                           {"overlayIp", "100.96.0.7"},
                           {"last_seen_ago_secs", 0}},
                      Json{{"id", "dev-2b81c0"},
                           {"name", "Study desktop"},
                           {"overlayIp", "100.96.0.9"},
                           {"last_seen_ago_secs", 3 * 3600}},
                      Json{{"id", "dev-9e44aa"}, {"name", ""}, {"last_seen_ago_secs", -1}}})},
        {"region", Json{{"desired", "worker"}, {"previous", "worker"}, {"switch_started_ms", 0}}},
        {"share", Json{{"all_paused", false},
                       {"upload_mbps", 10},
                       {"download_mbps", 10},
                       {"max_connections", 32},
                       {"services", Json::array()}}},
        {"shell_proxy_hooked", false},
        {"ssh_configured", false},
        {"autostart", Json{{"installed", false}, {"active", false}}},
        {"cli_link_owned", false},
        {"scenario_hits", Json::object()},
    };
}

Store::Store(fs::path dir) : dir_(std::move(dir)) {}

Store::~Store() {
    commit();
}

Json& Store::state() {
    if (lock_fd_ >= 0) return state_;
    // A separate lock file is needed because saving renames a new file over the state file, which
    // would leave a lock on the replaced one.
    lock_fd_ = ::open((dir_ / LOCK_FILE).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ >= 0) {
        while (::flock(lock_fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    state_ = default_state();
    auto text = read_file(dir_ / STATE_FILE);
    if (!text.empty()) {
        // Malformed text yields a non-object here instead of throwing, so the defaults stand. The
        // merge is top-level only: a stored "share" replaces the default one entirely.
        auto stored = Json::parse(text, nullptr, false);
        // Keys the stored state lacks (an older file) keep their defaults.
        if (stored.is_object())
            for (auto& [key, value] : stored.items()) state_[key] = value;
    }
    changed_ = false;
    return state_;
}

void Store::commit() {
    if (lock_fd_ < 0) return;
    // Saving comes before the close, since closing releases the lock and lets a waiting process
    // read the file.
    if (changed_) write_file_atomic(dir_ / STATE_FILE, state_.dump(2) + "\n");
    changed_ = false;
    ::close(lock_fd_);
    lock_fd_ = -1;
}

}  // namespace standin
