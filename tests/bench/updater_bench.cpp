// The updater's two heavy paths against the standard tools on the same input, in one run:
// downloading a 256 MiB package from the loopback HTTPS server (the update download against
// `curl` fetching the same file from the same server), and checking its minisign signature
// (verify_update_signature_file against `minisign -V`). Also the verification's peak memory
// above the process's start, measured in a fresh child process. Prints ratios; never fails.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "bench/bench_support.h"
#include "tools/https_test_server.h"
#include "updater_download/update_download.h"
#include "updater_download/update_signature.h"

namespace {
using namespace halvoran;
using bench::base64;
using bench::read_whole_file;
using bench::run_quietly;
using Clock = std::chrono::steady_clock;

// Writes one pseudo-random package to a temporary directory, times the update download and curl on
// it, then the signature check and minisign, and prints the ratios of their median times. The
// order matters: the package must exist before the server sends it, and it is signed before either
// checker runs. For the memory figure, main starts its own program again in child mode and reads
// the child's one line of output back from a file. A failed measurement is carried as a negative
// time, which the printing code tests for.
constexpr uint64_t PACKAGE_BYTES = 256ull * 1024 * 1024; /* 256 MiB */
// An odd count gives the median a true middle element.
constexpr int ROUNDS = 3;

std::filesystem::path fixture(std::string_view name) {
    return std::filesystem::path(HALVORAN_TEST_FIXTURES) / "updater" / name;
}

// The median wall time of ROUNDS runs, in seconds; negative when a run failed.
double median_seconds(const std::function<bool()>& once) {
    std::vector<double> times;
    for (int i = 0; i < ROUNDS; ++i) {
        const auto start = Clock::now();
        // One failed run voids the whole measurement, so callers must test for a result above 0
        // before dividing by it.
        if (!once()) return -1;
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    // With three runs this is index 1: 1.9, 2.1 and 5.0 s give 2.1, so one slow run does not
    // distort the result.
    return times[times.size() / 2];
}

// The size must be a whole number of 1 MiB blocks, here 256 of them. Otherwise the last block
// would overshoot and the file would no longer match the Content-Length the server announces. The
// stream closes on return, so the bytes are written out before the file is served or signed.
void write_package(const std::filesystem::path& path) {
    std::ofstream out(path, std::ios::binary);
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint64_t written = 0; written < PACKAGE_BYTES; written += block.size() * 8) {
        for (auto& word : block) {
            // The seed is fixed, so each run of the benchmark gets the same bytes. It must not be
            // zero, because these shifts and xors would then yield zeros forever.
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            word = x;
        }
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(block.size() * 8));
    }
}

// The key includes the colon, so it cannot match a longer name. strtoull skips the blanks after it
// and stops at the unit: "VmRSS:   5120 kB" gives 5120. A missing key gives 0.
uint64_t status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(key))
            return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10);
    }
    return 0;
}

// Child mode: verify once and print the peak resident memory above the start, in KiB.
int verify_peak(const char* package, const char* signature_file) {
    const auto config = fmt::format(R"({{"plugins":{{"updater":{{"pubkey":"{}"}}}}}})",
                                    base64(read_whole_file(fixture("dev-updater.pub"))));
    const auto signature = base64(read_whole_file(signature_file));
    // Read after the key and signature texts are loaded, so their memory belongs to the start and
    // not to the check.
    const uint64_t start = status_kib("VmRSS:");
    // Resets the peak to what is resident now.
    std::ofstream("/proc/self/clear_refs") << "5";
    const auto ok = updater_download::verify_update_signature_file(config, package, signature);
    const uint64_t peak = status_kib("VmHWM:");
    // main parses these two numbers with the same layout, so change both together. The comparison
    // keeps the unsigned subtraction from wrapping if the peak is not above the start.
    std::printf("%d %llu\n", ok ? 1 : 0,
                static_cast<unsigned long long>(peak > start ? peak - start : 0));
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // The child branches off before the package, server and client exist, so none of them weighs
    // on its memory figures.
    if (argc == 4 && std::string_view(argv[1]) == "--verify-peak")
        return verify_peak(argv[2], argv[3]);
    if (sodium_init() < 0) return 0;
    if (!updater_download::test_ca_supported()) {
        std::cout << "updater benchmark skipped: configure with -DHALVORAN_TEST_UPDATE_CA=ON\n";
        return 0;
    }
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/halvoran-updater-bench-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(pattern);
    const auto package = dir / "package.deb";
    const auto signature = dir / "package.deb.minisig";
    write_package(package);

    testing::TestCertificates certificates(dir / "pki");
    testing::HttpsTestServer server(certificates);
    // The file is opened anew for each request, so every round of both clients receives the
    // package from its first byte.
    server.route("/package", [&](const testing::HttpRequest&, testing::Connection& conn) {
        testing::respond_head(conn, 200, {fmt::format("Content-Length: {}", PACKAGE_BYTES)});
        const int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
        std::vector<char> buffer(1 << 20);
        ssize_t n = 0;
        while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
            // A failed write ends the loop early, and the descriptor is still closed below.
            if (!conn.write(std::string_view(buffer.data(), static_cast<size_t>(n)))) break;
        }
        ::close(fd);
    });
    const auto url = server.url("/package");

    updater_download::TransferSettings settings;
    // The server's certificates are made for this run, so the client is given their CA file, as
    // curl is through --cacert.
    settings.test_ca_file = certificates.ca_file();
    auto client = updater_download::build_update_http_client(settings);
    const auto ours_file = dir / "ours.part";
    // The client is built once outside the timing, whereas each curl round includes starting a
    // process.
    const double ours = median_seconds([&] {
        std::filesystem::remove(ours_file);
        uint64_t messages = 0;
        // Each progress report is turned into JSON, so the measured time includes building those
        // messages.
        auto result = updater_download::download_update_package(
            *client, url, ours_file,
            [&](const auto& progress) { messages += progress.to_json().size() > 0; });
        // A download of the wrong size counts as failed, so a short transfer cannot pass for a
        // fast one.
        return result && result->size == PACKAGE_BYTES;
    });
    const auto curl_file = dir / "curl.out";
    const double curl = median_seconds([&] {
        return run_quietly({"curl", "-sS", "--fail", "--cacert", certificates.ca_file().string(),
                            "-o", curl_file.string(), url});
    });
    // Frees up to 512 MiB of temporary space before the signature part.
    std::filesystem::remove(ours_file);
    std::filesystem::remove(curl_file);
    // Throughput is inverse to time, so the ratio is curl's time over ours: 0.50 s against curl's
    // 0.45 s gives 0.90, and higher is better.
    if (ours > 0 && curl > 0) {
        std::cout << fmt::format(
            "update download of 256 MiB: {:.0f} MiB/s, curl {:.0f} MiB/s; throughput / curl: "
            "{:.2f} (aim >= 0.9)\n",
            256 / ours, 256 / curl, curl / ours);
    } else {
        std::cout << "update download benchmark: a download failed (is curl installed?)\n";
    }

    const bool signed_ok = run_quietly({"minisign", "-S", "-s", fixture("dev-updater.key").string(),
                                        "-m", package.string(), "-x", signature.string(), "-t",
                                        "halvoran benchmark package"});
    if (!signed_ok) {
        std::cout << "verification benchmark skipped: Debian's minisign is not installed\n";
    } else {
        const auto config = fmt::format(R"({{"plugins":{{"updater":{{"pubkey":"{}"}}}}}})",
                                        base64(read_whole_file(fixture("dev-updater.pub"))));
        const auto signature_text = base64(read_whole_file(signature));
        // Both sides check the package from its file, and the minisign rounds also include
        // starting its process.
        const double verify = median_seconds([&] {
            return updater_download::verify_update_signature_file(config, package, signature_text)
                .has_value();
        });
        const double reference = median_seconds([&] {
            return run_quietly({"minisign", "-V", "-p", fixture("dev-updater.pub").string(), "-m",
                                package.string(), "-x", signature.string()});
        });
        // This ratio is of times, so lower is better, unlike the download's: 0.30 s against 0.40 s
        // gives 0.75.
        if (verify > 0 && reference > 0) {
            std::cout << fmt::format(
                "signature check of 256 MiB: {:.2f} s, minisign -V {:.2f} s; time / minisign: "
                "{:.2f} (aim <= 1)\n",
                verify, reference, verify / reference);
        }
        // The peak in a fresh process, so the server and the downloads above do not count.
        const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
        const auto peak_out = dir / "peak.txt";
        // std::system returns just an exit status, so the child's output goes through a file. The
        // quotes keep paths with spaces in one piece.
        const auto command = fmt::format("'{}' --verify-peak '{}' '{}' > '{}'", self,
                                         package.string(), signature.string(), peak_out.string());
        // The child exits with 0 only when the signature verified, so a failed check prints no
        // memory figure.
        if (std::system(command.c_str()) == 0) {
            int ok = 0;
            unsigned long long kib = 0;
            if (std::sscanf(read_whole_file(peak_out).c_str(), "%d %llu", &ok, &kib) == 2) {
                std::cout << fmt::format(
                    "signature check peak memory above start: {:.1f} MiB (aim < 16 MiB)\n",
                    kib / 1024.0);
            }
        }
    }
    std::filesystem::remove_all(dir);
    return 0;
}
