// The whole update path in the real shell beside curl, on the same loopback HTTPS server in the
// same run: from the page's call of desktop_update_install (made by the web UI's own "Update"
// banner button, so every progress message is announced and drawn as the user sees it) to the
// hand-over, when the shell's installer process asks for the administrator prompt. The feed
// offers a signed package for "linux-x86_64"; the build directory stands in for the per-machine
// install, and the prompt program is the benchmark's own: it notes the time, checks that the
// staged package is the one served, and ends the installer there, so nothing is installed and
// no shell starts again. The server sends the package as fast as it can, and paced to 20 MiB/s
// (a fast home connection). The goal is the shell's time against curl's time for the same bytes
// plus the signature check's time on them alone.
//
// Printed for each case: medians of the shell and of curl, the ratio against the goal; after the
// last byte left the server, when the page showed 100 %, when the shell had verified the package
// and written the window hand-off (its "window.update_handoff_written" log line), when it asked
// for authorization (just before staging the package and handing over) and when the installer
// asked for the prompt; and what the page drew: how many times the banner changed, whether every
// whole percent showed.
//
//   update_e2e_bench [--mib N] [--rounds N] [--quick] [--shell PROGRAM] [--shell-wrapper PROGRAM]
//   --quick: a 16 MiB package, one unpaced round (./dev test's short form)
//   --shell: another build of the shell, to compare (its folder stands in for the install and
//            must hold the stand-in program "halvoran" beside it); default: this build's
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "bench/bench_support.h"
#include "integration/harness.h"
#include "integration/webdriver.h"
#include "tools/https_test_server.h"
#include "updater_download/update_signature.h"

namespace {

using namespace halvoran;
using bench::base64;
using bench::read_whole_file;
using bench::run_quietly;
using namespace halvoran::testing;
namespace fs = std::filesystem;

constexpr uint64_t MIB = 1024 * 1024;
constexpr double PACED_BYTES_PER_SECOND = 20.0 * MIB; /* 20 MiB/s */
constexpr size_t SEND_PIECE = 64 * 1024;
constexpr double GOAL = 1.1;

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double median(std::vector<double> values) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The package: incompressible bytes of the size asked for. Nothing installs it: the prompt
// program below ends the installer before the package tool could be asked.
std::string make_package(uint64_t bytes) {
    std::string package(bytes, '\0');
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < package.size(); ++i) {
        if (i % 8 == 0) x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        package[i] = static_cast<char>(x >> ((i % 8) * 8));
    }
    return package;
}

// Stands in for pkexec, called by the installer process as "<prompt> <root side>
// <staging directory>": notes the time (the hand-over), ends the
// installer so that it neither installs nor starts a shell again, then notes whether the staged
// package is the one the server sent.
std::string prompt_script(const fs::path& started_mark, const fs::path& package) {
    // Noted on one clock, the time since boot (read without starting a program, 10 ms steps):
    // now, and when the installer process started (in clock ticks), so the hand-over splits
    // into the shell's part and the installer's own start.
    return fmt::format(
        "#!/bin/sh\n"
        "read now rest < /proc/uptime\n"
        "read stat < /proc/$PPID/stat\n"
        "echo $now $(echo \"${{stat##*)}}\" | cut -d' ' -f21) > '{0}.tmp'\n"
        "kill -KILL $PPID\n"
        "if cmp -s \"$2/halvoran-desktop.deb\" '{1}'; then echo same; else echo differs; fi "
        ">> '{0}.tmp'\n"
        "mv '{0}.tmp' '{0}'\n"
        "exit 126\n",
        started_mark.string(), package.string());
}

// Sends the package, unpaced or paced; notes when the last byte left.
class PackageRoute {
  public:
    PackageRoute(const std::string& package) : package_(package) {}
    void set_paced(bool paced) { paced_ = paced; }
    double last_byte_at() const { return last_byte_.load(); }

    void serve(Connection& conn) {
        respond_head(conn, 200, {fmt::format("Content-Length: {}", package_.size())});
        const auto start = std::chrono::steady_clock::now();
        for (size_t sent = 0; sent < package_.size();) {
            const size_t n = std::min(SEND_PIECE, package_.size() - sent);
            if (!conn.write(std::string_view(package_).substr(sent, n))) return;
            sent += n;
            if (paced_) {
                const auto due =
                    start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(sent / PACED_BYTES_PER_SECOND));
                const auto now = std::chrono::steady_clock::now();
                if (due > now &&
                    !conn.pause(std::chrono::duration_cast<std::chrono::milliseconds>(due - now) +
                                std::chrono::milliseconds(0)))
                    return;
            }
        }
        last_byte_.store(wall_seconds());
    }

  private:
    const std::string& package_;
    bool paced_ = false;
    std::atomic<double> last_byte_{0};
};

// Installed in the page before the click: follows the update banner's text, notes the call of
// the install command, clicks the "Update" banner button as soon as the silent check has put it
// there, and answers once the call has been made. The page keeps following the banner.
constexpr const char* START_SCRIPT = R"JS(
const done = arguments[arguments.length - 1];
const now = () => performance.timeOrigin + performance.now();
const r = { call: 0, hundred: 0, changes: 0, percents: [], error: "" };
window.__updateBench = r;
document.addEventListener("halvoran-bridge:call", (event) => {
  if (!r.call && typeof event.detail === "string" && event.detail.includes('"cmd":"desktop_update_install"')) {
    r.call = now();
    done({ call: r.call });
  }
}, true);
const seen = new Set();
let last = "";
const app = document.getElementById("app");
const observer = new MutationObserver(() => {
  const text = [...app.querySelectorAll(".banner span.grow")].map((n) => n.textContent).join("|");
  if (text === last) return;
  last = text;
  r.changes++;
  const m = /Downloading\S* (\d+)%/.exec(text);
  if (m) seen.add(Number(m[1]));
  r.percents = [...seen].sort((a, b) => a - b);
  if (/Update failed/.test(text)) r.error = text;
  if ((m && m[1] === "100") || r.error) {
    r.hundred = now();
    observer.disconnect();
  }
});
observer.observe(app, { subtree: true, childList: true, characterData: true });
const click = () => {
  const button = [...app.querySelectorAll(".banner button")].find((b) => b.textContent.trim() === "Update");
  if (button) button.click(); else setTimeout(click, 20);
};
click();
)JS";

// Answers what the page drew, once it shows 100 % (or a failure).
constexpr const char* END_SCRIPT = R"JS(
const done = arguments[arguments.length - 1];
const poll = () => {
  const r = window.__updateBench;
  if (r.hundred || r.error) done(r); else setTimeout(poll, 5);
};
poll();
)JS";

struct ShellRun {
    double total = -1;           // call -> hand-over
    bool page_finished = false;  // the page showed 100 % before the hand-over ended it
    double hundred_after = 0;    // last byte -> the page shows 100 %
    double handover_after = 0;   // last byte -> hand-over
    double verified_after = 0;   // last byte -> verified, window hand-off written
    double staging_after = 0;    // last byte -> authorization requested: staging, hand-over next
    double installer_started_after = 0;  // last byte -> the installer process started
    int changes = 0;                     // banner texts drawn
    int percents_missing = 0;            // whole percents from the first shown to 100 never shown
    std::string error;
};

struct Fixture {
    fs::path dir;
    TestCertificates* certs;
    HttpsTestServer* server;
    PackageRoute* route;
    std::string signature;
    fs::path started_mark;
    fs::path prompt;
    fs::path shell;
    std::string shell_wrapper;  // a program that runs the shell with its arguments (profiling)
};

ShellRun run_shell(const Fixture& fx) {
    ShellRun out;
    Session session;
    const auto root = session.root();
    // Signed in and connected, as a user who updates is.
    session.run(HALVORAN_STANDIN_PATH, {"connect", "--json"});
    fs::remove(fx.started_mark);

    // The build directory stands in for the per-machine install (as the integration tests
    // arrange it), and the prompt is the benchmark's own.
    const auto shell_dir = fx.shell.parent_path();
    session.set_env("HALVORAN_TEST_INSTALL_ROOT", shell_dir.string());
    session.set_env("HALVORAN_TEST_INSTALL_OWNER", std::to_string(::geteuid()));
    session.set_env("HALVORAN_TEST_INSTALL_CHAIN_TOP", fs::canonical(shell_dir).string());
    session.set_env("HALVORAN_TEST_ELEVATOR", fx.prompt.string());
    session.set_env("HALVORAN_TEST_UPDATE_CA_FILE", fx.certs->ca_file().string());
    session.set_env("HALVORAN_TEST_UPDATE_FEEDS", fx.server->url("/feed"));
    session.set_env("HALVORAN_TEST_UPDATE_RUNNING_VERSION", "0.2.192");

    WebDriver driver(session, {}, fx.shell_wrapper.empty() ? fx.shell.string() : fx.shell_wrapper);
    if (!driver.ok()) {
        out.error = "WebDriver: " + driver.error();
        return out;
    }
    driver.command("POST", "/session/" + driver.session_id() + "/timeouts",
                   nlohmann::json{{"script", 600'000}});
    const auto run_script = [&](const char* script) {
        const auto reply =
            driver.command("POST", "/session/" + driver.session_id() + "/execute/async",
                           nlohmann::json{{"script", script}, {"args", nlohmann::json::array()}});
        return reply.is_object() ? reply.value("value", nlohmann::json()) : nlohmann::json();
    };
    const auto started = run_script(START_SCRIPT);
    if (!started.is_object() || !started.contains("call")) {
        out.error = "the install did not start: " + started.dump() + "\n" + driver.output();
        return out;
    }
    // The shell may hand over before the page has drawn 100 %: the page is gone then, and
    // WebDriver answers with an error object of its own instead of the page's record.
    auto page = run_script(END_SCRIPT);
    if (!page.is_object() || !page.contains("call")) page = nlohmann::json();
    if (page.is_object() && !page.value("error", std::string()).empty()) {
        out.error = page["error"].get<std::string>();
        return out;
    }
    if (!eventually(
            [&] { return fs::exists(fx.started_mark) && fs::file_size(fx.started_mark) > 0; },
            120s)) {
        out.error = "the installer did not ask for the prompt";
        return out;
    }
    const auto mark = read_whole_file(fx.started_mark);
    if (mark.find("\nsame") == std::string::npos) {
        out.error = "the staged package is not the one served";
        return out;
    }
    // The time since boot against the wall clock, as the bench reads both now.
    timespec boot{};
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    const double boot_offset = wall_seconds() - (boot.tv_sec + boot.tv_nsec / 1e9);
    double now_since_boot = 0, started_ticks = 0;
    if (std::sscanf(mark.c_str(), "%lf %lf", &now_since_boot, &started_ticks) != 2) {
        out.error = "the prompt noted no times: " + mark;
        return out;
    }
    const double handed_over = boot_offset + now_since_boot;
    const double installer_started =
        boot_offset + started_ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double call = started["call"].get<double>() / 1000.0;
    out.page_finished = page.is_object() && page.value("hundred", 0.0) > 0;
    const double last_byte = fx.route->last_byte_at();
    out.total = handed_over - call;
    if (out.page_finished) out.hundred_after = page["hundred"].get<double>() / 1000.0 - last_byte;
    out.handover_after = handed_over - last_byte;
    out.installer_started_after = installer_started - last_byte;
    for (const auto& line : session.log_lines()) {
        const auto event = line.value("event", "");
        const double at = line.value("ts_unix_ms", 0.0) / 1000.0 - last_byte;
        if (event == "window_update_handoff_written") out.verified_after = at;
        if (event == "authorization_requested") out.staging_after = at;
    }
    if (!out.page_finished) return out;
    out.changes = page.value("changes", 0);
    const auto percents = page.value("percents", std::vector<int>());
    if (percents.empty() || percents.back() != 100) {
        out.percents_missing = 101;
    } else {
        for (int p = percents.front(); p <= 100; ++p) {
            if (!std::binary_search(percents.begin(), percents.end(), p)) ++out.percents_missing;
        }
    }
    return out;
}

double run_curl(const Fixture& fx) {
    const auto out = fx.dir / "curl.out";
    const double start = wall_seconds();
    const bool ok = run_quietly({"curl", "-sS", "--fail", "--cacert", fx.certs->ca_file().string(),
                                 "-o", out.string(), fx.server->url("/package")});
    const double took = wall_seconds() - start;
    fs::remove(out);
    return ok ? took : -1;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t mib = 256;
    int rounds = 3;
    bool quick = false;
    std::string shell_wrapper;
    fs::path shell = HALVORAN_SHELL_PATH;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--quick") {
            quick = true;
        } else if (arg == "--mib" && i + 1 < argc) {
            mib = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--shell" && i + 1 < argc) {
            shell = fs::absolute(argv[++i]);
        } else if (arg == "--shell-wrapper" && i + 1 < argc) {
            shell_wrapper = argv[++i];
        } else if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else {
            std::cerr << "usage: update_e2e_bench [--mib N] [--rounds N] [--quick] "
                         "[--shell PROGRAM] [--shell-wrapper PROGRAM]\n";
            return 2;
        }
    }
    if (quick) mib = 16, rounds = 1;
    if (sodium_init() < 0) return 0;
#ifndef HALVORAN_TEST_UPDATE_CA
    std::cout << "update path benchmark skipped: configure with -DHALVORAN_TEST_UPDATE_CA=ON\n";
    return 0;
#endif
    char pattern[] = "/tmp/halvoran-update-e2e-XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    const auto started_mark = dir / "prompt-asked";
    const std::string package = make_package(mib * MIB);
    std::ofstream(dir / "package", std::ios::binary) << package;
    const auto key = fs::path(HALVORAN_TEST_FIXTURES) / "updater" / "dev-updater.key";
    if (!run_quietly({"minisign", "-S", "-s", key.string(), "-m", (dir / "package").string(), "-x",
                      (dir / "package.minisig").string(), "-t", "halvoran benchmark package"})) {
        std::cout << "update path benchmark skipped: Debian's minisign is not installed\n";
        fs::remove_all(dir);
        return 0;
    }
    const auto prompt = dir / "prompt";
    std::ofstream(prompt) << prompt_script(started_mark, dir / "package");
    fs::permissions(prompt, fs::perms::owner_all);
    const std::string signature = base64(read_whole_file(dir / "package.minisig"));
    const auto config = fmt::format(
        R"({{"plugins":{{"updater":{{"pubkey":"{}"}}}}}})",
        base64(read_whole_file(fs::path(HALVORAN_TEST_FIXTURES) / "updater" / "dev-updater.pub")));

    TestCertificates certs(dir / "pki");
    HttpsTestServer server(certs);
    PackageRoute route(package);
    server.route("/feed", [&](const HttpRequest&, Connection& c) {
        nlohmann::json feed{
            {"version", "0.2.193"},
            {"platforms",
             {{"linux-x86_64", {{"url", server.url("/package")}, {"signature", signature}}}}}};
        respond(c, 200, feed.dump(), {"Content-Type: application/json"});
    });
    server.route("/package", [&](const HttpRequest&, Connection& c) { route.serve(c); });
    const Fixture fx{dir,          &certs, &server, &route,       signature,
                     started_mark, prompt, shell,   shell_wrapper};

    // The check the shell adds to the download, on the same bytes, alone.
    std::vector<double> checks;
    for (int i = 0; i < std::max(rounds, 3); ++i) {
        const double start = wall_seconds();
        const bool ok =
            updater_download::verify_update_signature_bytes(
                config, std::span(reinterpret_cast<const uint8_t*>(package.data()), package.size()),
                signature)
                .has_value();
        if (!ok) {
            std::cout << "update path benchmark: the package's signature does not verify\n";
            fs::remove_all(dir);
            return 0;
        }
        checks.push_back(wall_seconds() - start);
    }
    const double check = median(checks);

    for (const bool paced : {false, true}) {
        if (paced && quick) break;
        route.set_paced(paced);
        std::vector<double> shell, curl, hundred_after, handover_after, verified_after,
            staging_after, installer_started_after;
        int changes = 0, missing = 0, unfinished = 0;
        std::string error;
        // Interleaved, so a change in the machine's load falls on both sides alike.
        for (int i = 0; i < rounds && error.empty(); ++i) {
            const auto one = run_shell(fx);
            if (!one.error.empty()) {
                error = one.error;
                break;
            }
            shell.push_back(one.total);
            if (one.page_finished) hundred_after.push_back(one.hundred_after);
            unfinished += one.page_finished ? 0 : 1;
            handover_after.push_back(one.handover_after);
            verified_after.push_back(one.verified_after);
            staging_after.push_back(one.staging_after);
            installer_started_after.push_back(one.installer_started_after);
            changes = std::max(changes, one.changes);
            missing = std::max(missing, one.percents_missing);
            const double c = run_curl(fx);
            if (c < 0) {
                error = "curl failed (is curl installed?)";
                break;
            }
            curl.push_back(c);
        }
        const auto label = fmt::format("update path, {} MiB{}", mib,
                                       paced ? ", server paced to 20 MiB/s" : ", unpaced");
        if (!error.empty()) {
            std::cout << label << ": failed: " << error << "\n";
            continue;
        }
        const double s = median(shell), c = median(curl);
        const std::string page =
            hundred_after.empty()
                ? std::string("the page had not shown 100 % when the hand-over ended it")
                : fmt::format("page shows 100 % at {:+.2f} s", median(hundred_after));
        std::cout << fmt::format(
            "{}: call to hand-over {:.2f} s; curl {:.2f} s + signature check {:.2f} s; "
            "time / (curl + check): {:.2f} (goal <= {:.1f})\n"
            "  after the last byte: {}; package verified and window hand-off written at {:+.2f} s; "
            "authorization requested (staging next) at {:+.2f} s; the installer process starts "
            "at {:+.2f} s and asks for the prompt (hand-over) at {:+.2f} s (these two in 10 ms "
            "steps)\n"
            "  banner texts drawn {}, whole percents not shown {}; hand-overs before the page "
            "showed 100 %: {} of {}\n",
            label, s, c, check, s / (c + check), GOAL, page, median(verified_after),
            median(staging_after), median(installer_started_after), median(handover_after), changes,
            missing, unfinished, shell.size());
    }
    fs::remove_all(dir);
    return 0;
}
