#include "platform/elevation.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "build_settings.h"
#include "platform/child_process.h"
#include "platform/posix/socket_table.h"

namespace halvoran::platform {

namespace {

constexpr uint32_t ROOT_USER = 0;
constexpr uint32_t LOOPBACK_ADDRESS = 0x7F000001;  // 127.0.0.1

// Test builds only: a build directory is neither root-owned nor the configured install root,
// and a test cannot answer a real consent prompt, so the tests point these at their own files
// and at a stand-in prompt program. Release builds compile the lookups out and never read them.
std::optional<std::string> test_setting([[maybe_unused]] const char* name) {
#ifdef HALVORAN_TEST_AUTOMATION
    if (const char* value = std::getenv(name); value && *value) return std::string(value);
#endif
    return std::nullopt;
}

std::filesystem::path prompt_program() {
    if (auto program = test_setting("HALVORAN_TEST_ELEVATOR")) return *program;
    return build::ELEVATION_PROGRAM;
}

bool parse_hex(std::string_view text, uint32_t& value) {
    if (text.empty()) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return error == std::errc() && end == text.data() + text.size();
}

bool parse_decimal(std::string_view text, uint64_t& value) {
    if (text.empty()) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    return error == std::errc() && end == text.data() + text.size();
}

// "0100007F:1F90": the address as the kernel stores it (network order, printed as a host
// integer) and the port in host order.
bool parse_endpoint(std::string_view text, uint32_t& address, uint16_t& port) {
    if (text.size() != 13 || text[8] != ':') return false;
    uint32_t raw = 0;
    uint32_t raw_port = 0;
    if (!parse_hex(text.substr(0, 8), raw) || !parse_hex(text.substr(9), raw_port)) return false;
    if (raw_port > 0xFFFF) return false;
    // The kernel printed the bytes of a big-endian address as a native integer.
    unsigned char bytes[4];
    std::memcpy(bytes, &raw, 4);
    address = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
              uint32_t{bytes[3]};
    port = static_cast<uint16_t>(raw_port);
    return true;
}

}  // namespace

std::optional<uint32_t> open_socket_owner(std::string_view table, const TcpFourTuple& tuple) {
    size_t start = 0;
    while (start < table.size()) {
        size_t end = table.find('\n', start);
        if (end == std::string_view::npos) end = table.size();
        std::string_view line = table.substr(start, end - start);
        start = end + 1;

        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
        std::string_view fields[10];
        size_t count = 0;
        size_t at = 0;
        while (count < 10) {
            while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
            if (at >= line.size()) break;
            size_t word_end = at;
            while (word_end < line.size() && line[word_end] != ' ' && line[word_end] != '\t')
                ++word_end;
            fields[count++] = line.substr(at, word_end - at);
            at = word_end;
        }
        if (count < 10) continue;

        TcpFourTuple seen;
        if (!parse_endpoint(fields[1], seen.local_address, seen.local_port) ||
            !parse_endpoint(fields[2], seen.remote_address, seen.remote_port))
            continue;
        if (seen.local_address != tuple.local_address || seen.local_port != tuple.local_port ||
            seen.remote_address != tuple.remote_address || seen.remote_port != tuple.remote_port)
            continue;
        uint64_t uid = 0;
        uint64_t inode = 0;
        if (!parse_decimal(fields[7], uid) || !parse_decimal(fields[9], inode)) continue;
        if (uid > UINT32_MAX || inode == 0) continue;
        return static_cast<uint32_t>(uid);
    }
    return std::nullopt;
}

std::expected<ElevatedCopyExit, std::string> run_elevated_copy(
    const std::filesystem::path& executable, const std::vector<std::string>& args) {
    ChildSpec spec;
    spec.program = prompt_program();
    spec.args.reserve(args.size() + 1);
    spec.args.push_back(executable.string());
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    // No deadline: the user may take as long as they like at the prompt.
    auto run = run_child(spec);
    if (!run) {
        return std::unexpected(
            fmt::format("cannot start {}: {}", spec.program.string(), run.error().message));
    }
    ElevatedCopyExit exit;
    exit.code = run->exit.code;
    exit.declined = run->exit.code == PROMPT_DISMISSED_EXIT_CODE;
    exit.output = decode_utf8_lossy(run->stdout_bytes) + decode_utf8_lossy(run->stderr_bytes);
    return exit;
}

std::expected<std::filesystem::path, std::error_code> canonical_path(const std::filesystem::path& path) {
    std::error_code ec;
    auto resolved = std::filesystem::canonical(path, ec);
    if (ec) return std::unexpected(ec);
    return resolved;
}

std::expected<std::filesystem::path, std::string> machine_install_root() {
    std::filesystem::path root =
        test_setting("HALVORAN_TEST_INSTALL_ROOT").value_or(build::INSTALL_ROOT);
    if (!root.is_absolute())
        return std::unexpected(
            fmt::format("the machine install root is not an absolute path: {}", root.string()));
    return root;
}

std::vector<uint32_t> administrator_owners() {
    std::vector<uint32_t> owners{ROOT_USER};
    if (auto owner = test_setting("HALVORAN_TEST_INSTALL_OWNER")) {
        uint64_t uid = 0;
        if (parse_decimal(*owner, uid) && uid <= UINT32_MAX)
            owners.push_back(static_cast<uint32_t>(uid));
    }
    return owners;
}

bool is_loopback_peer_owned_by(uint32_t peer_address, uint16_t peer_port, uint16_t listener_port,
                               std::span<const uint32_t> owners) {
    std::ifstream in("/proc/net/tcp", std::ios::binary);
    if (!in) return false;
    std::string table{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The peer's own socket: its end is the peer's address, ours the listener's.
    auto owner = open_socket_owner(
        table, TcpFourTuple{peer_address, peer_port, LOOPBACK_ADDRESS, listener_port});
    return owner && std::find(owners.begin(), owners.end(), *owner) != owners.end();
}

}  // namespace halvoran::platform
