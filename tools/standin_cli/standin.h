// Shared parts of the stand-in command-line program: its state directory and files, the
// simulated state, the commands and the background status writer. See main.cpp for the files
// and formats that tests rely on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace standin {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

inline constexpr std::string_view VERSION = "0.9.4+standin.1";
inline constexpr std::string_view STATE_FILE = "standin-state.json";
inline constexpr std::string_view LOCK_FILE = ".standin.lock";
inline constexpr std::string_view JOURNAL_FILE = "journal.jsonl";
inline constexpr std::string_view SCENARIO_FILE = "scenario.json";
inline constexpr std::string_view DAEMON_STATUS_FILE = "daemon-status.json";
inline constexpr std::string_view WRITER_PID_FILE = "status-writer.pid";
inline constexpr std::string_view WRITER_ARGUMENT = "__status-writer";

int64_t now_unix_ms();
int64_t now_unix_secs();
std::string random_hex(size_t bytes);
std::string read_file(const fs::path& path);  // empty when missing
void write_file_atomic(const fs::path& path, std::string_view text);
void write_all(int fd, std::string_view text);  // errors (a reader that went away) are ignored

// The simulated state in the state directory, locked across processes while it is in use. The
// lock is taken on first access and released (after saving a changed state) by commit().
class Store {
  public:
    explicit Store(fs::path dir);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const fs::path& dir() const { return dir_; }
    Json& state();
    void changed() { changed_ = true; }
    void commit();

  private:
    fs::path dir_;
    int lock_fd_ = -1;
    bool changed_ = false;
    Json state_;
};

Json default_state();

// One run as the program sees it.
struct Run {
    std::vector<std::string> argv;  // everything after the program name
    std::vector<std::string> args;  // without the shell's "--state" and deadline pairs
    std::optional<std::string> state_arg;
    std::optional<int64_t> not_after_ms;
    bool json = false;          // "--json" among the arguments
    bool elevated = false;      // run by the elevated worker, which always passes "--state"
    bool from_desktop = false;  // HALVORAN_MANAGED_BY is "desktop-app"
    std::string input;          // standard input, when it was read
    Json scenario;              // the whole scenario file (an object)
};

struct Failure {
    std::string message;
    std::string reason;
    std::string hint;
    int exit_code = 1;
};

struct Reply {
    std::string schema;  // of the success envelope
    Json data;           // the record (json runs)
    std::string text;    // what a run without "--json" prints on standard output
    std::string err_text;
    std::optional<Failure> failure;
};

Reply run_command(Store& store, Run& run);
Json status_record(Store& store, const Run& run, bool local);

// The background service's status file while connected. Both must be called with the store
// locked (they are, through store.state()).
void start_status_writer(Store& store);
void stop_status_writer(Store& store);
int status_writer_main(const fs::path& state_dir);

}  // namespace standin
