/*
 * Checks the traffic monitor from the text of the status file up to the posts it makes. The first
 * tests take the pieces alone: parsing, age, tray state and the rate between two samples.
 * MonitorRig then joins them: a test sets a status, cycle_after moves the clocks and runs one
 * cycle, and the hooks supply the file text and record the posts. Rates and tray state live in the
 * rig and are shared with the monitor, so what one cycle leaves there affects what the next one
 * posts. The last tests use real files for the pid writer and the status reader.
 */
#include "desktop/traffic_monitor.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "unit/test_support.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "desktop/tray_model.h"

using namespace halvoran::desktop;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using halvoran::testing::read_text;
using halvoran::testing::TempDir;
using halvoran::testing::write_text;

namespace {

// The four counters have different values, so a parser that mixes two of them up fails the
// comparison. The rejection cases below are made by replacing pieces of this text, so a change in
// its spelling must be carried over to them.
constexpr std::string_view FULL =
    R"({"instance_id":"svc-1","written_at_unix":1700000000,"connection_state":"connected",)"
    R"("network_access":"captive","captive_portal_url":"http://portal.test/",)"
    R"("tunnel_rx_bytes":10,"tunnel_tx_bytes":20,"public_exit_rx_bytes":30,)"
    R"("public_exit_tx_bytes":40})";

TEST(TrafficSnapshotReader, ReadsEveryFieldOfTheObjectAndArrayForms) {
    const TrayTrafficSnapshot expected{
        "svc-1", 1700000000, "connected", "captive", "http://portal.test/", 10, 20, 30, 40};
    auto object = parse_tray_traffic_snapshot(FULL);
    ASSERT_TRUE(object) << object.error();
    EXPECT_EQ(*object, expected);

    // The array form has no keys: position alone names a field, in the same order as the members
    // of TrayTrafficSnapshot in the expected value above.
    auto array = parse_tray_traffic_snapshot(
        R"(["svc-1",1700000000,"connected","captive","http://portal.test/",10,20,30,40])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(*array, expected);
}

// Leaves out network_access, captive_portal_url and both public_exit counters, which must come
// back as empty texts and zeros. The values present sit at the edges: a negative written time is
// allowed, and 18446744073709551615 is the largest counter that fits in 64 bits.
TEST(TrafficSnapshotReader, OptionalFieldsDefaultAndUnknownKeysAreSkipped) {
    auto minimal = parse_tray_traffic_snapshot(
        R"({"instance_id":"a","written_at_unix":-5,"connection_state":"connecting",)"
        R"("tunnel_rx_bytes":18446744073709551615,"tunnel_tx_bytes":0,)"
        R"("extra":{"nested":[1,{"x":null}]},"rx_rate":1.5})");
    ASSERT_TRUE(minimal) << minimal.error();
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(*minimal, (TrayTrafficSnapshot{"a", -5, "connecting", "", "", UINT64_MAX, 0, 0, 0}));
}

TEST(TrafficSnapshotReader, RejectsWhatIsNotASnapshot) {
    // Each text differs from a valid snapshot in one way.
    const auto with = [](std::string_view replaced, std::string_view by) {
        // Works on a copy and replaces the first match only. A piece that is not in FULL is
        // reported by name first; the replace at npos then throws std::out_of_range, so an
        // outdated case cannot pass by testing the unchanged text.
        std::string text(FULL);
        const auto at = text.find(replaced);
        EXPECT_NE(at, std::string::npos) << replaced;
        return text.replace(at, replaced.size(), by);
    };
    // The limits are one step beyond what is accepted: 18446744073709551616 is 2^64 for a counter,
    // 9223372036854775808 is 2^63 for the signed written time. A counter of 10.0 is refused
    // although its value is whole, and repeated keys are refused even under a key that would
    // itself be skipped.
    const std::map<std::string, std::string> cases = {
        {"missing tunnel_rx_bytes", with(R"("tunnel_rx_bytes":10,)", "")},
        {"missing tunnel_tx_bytes", with(R"("tunnel_tx_bytes":20,)", "")},
        {"missing instance_id", with(R"("instance_id":"svc-1",)", "")},
        {"missing written_at_unix", with(R"("written_at_unix":1700000000,)", "")},
        {"missing connection_state", with(R"("connection_state":"connected",)", "")},
        {"repeated key",
         with(R"("tunnel_tx_bytes":20,)", R"("tunnel_tx_bytes":20,"tunnel_tx_bytes":21,)")},
        {"repeated unknown key", with(R"({"instance_id")", R"({"x":1,"x":1,"instance_id")")},
        {"repeated key in a nested value",
         with(R"({"instance_id")", R"({"x":{"k":1,"k":2},"instance_id")")},
        {"negative counter", with(R"("tunnel_rx_bytes":10)", R"("tunnel_rx_bytes":-1)")},
        {"negative optional counter",
         with(R"("public_exit_tx_bytes":40)", R"("public_exit_tx_bytes":-40)")},
        {"fractional counter", with(R"("tunnel_rx_bytes":10)", R"("tunnel_rx_bytes":10.0)")},
        {"counter beyond 64 bits",
         with(R"("tunnel_rx_bytes":10)", R"("tunnel_rx_bytes":18446744073709551616)")},
        {"counter as text", with(R"("tunnel_rx_bytes":10)", R"("tunnel_rx_bytes":"10")")},
        {"written time as text", with("1700000000", R"("1700000000")")},
        {"written time beyond signed 64 bits", with("1700000000", "9223372036854775808")},
        {"instance id as number", with(R"("svc-1")", "7")},
        {"null optional text", with(R"("http://portal.test/")", "null")},
        {"boolean state", with(R"("connected")", "true")},
        {"array of eight", R"(["svc-1",1700000000,"connected","","",10,20,30])"},
        {"array of ten", R"(["svc-1",1700000000,"connected","","",10,20,30,40,50])"},
        {"array with a wrong type", R"(["svc-1",1700000000,"connected","","",-10,20,30,40])"},
        {"a text", R"("connected")"},
        {"trailing garbage", std::string(FULL) + "x"},
        {"two documents", std::string(FULL) + std::string(FULL)},
        {"cut short", std::string(FULL.substr(0, FULL.size() - 1))},
        {"empty", ""},
    };
    for (const auto& [name, text] : cases) {
        EXPECT_FALSE(parse_tray_traffic_snapshot(text)) << name << ": " << text;
    }
}

// The limit lies between 5 and 6 seconds: 995 at 1000 is fresh, 994 is not. The row {-3, 5} tells
// the clamp apart from plain subtraction: with the written time raised to 0 the age is 5 and
// fresh, without it the age would be 8 and stale.
TEST(TrafficSnapshot, FreshnessByAge) {
    const struct {
        int64_t written;
        uint64_t now;
        bool fresh;
    } cases[] = {
        // clang-format off
        {1000, 1000, true},
        {995, 1000, true},
        {994, 1000, false},  // 6 seconds old
        {1001, 1000, true},  // dated ahead of the clock: as if just written
        {1100, 1000, true},
        {INT64_MAX, 1000, true},
        {-3, 5, true},       // a written time below 1 counts as 0
        {0, 6, false},
        {-3, 1000, false},
        {1000, 0, true},     // the clock reads before 1970: no age can be told
        {0, 0, true},
        {-3, 0, true},
        // clang-format on
    };
    for (const auto& c : cases) {
        EXPECT_EQ(snapshot_is_fresh(c.written, c.now), c.fresh) << c.written << " at " << c.now;
    }
}

TEST(TrafficSnapshot, TrayStateFromTheFile) {
    // Sets just the three texts that matter here and leaves the counters and the written time at
    // their defaults, since the tray state does not depend on them in these rows.
    auto snapshot = [](std::string state, std::string access = "", std::string url = "") {
        TrayTrafficSnapshot s;
        s.connection_state = std::move(state);
        s.network_access = std::move(access);
        s.captive_portal_url = std::move(url);
        return std::optional<TrayTrafficSnapshot>(std::move(s));
    };
    // State 0 covers a missing snapshot as well as any state text not matched exactly, such as
    // "Connected" with a capital. Captive access turns a connected snapshot from 1 into 3, and the
    // flag beside it is set only when there is also a portal address to open.
    const struct {
        std::optional<TrayTrafficSnapshot> snapshot;
        FileTrayState wanted;
    } cases[] = {
        {std::nullopt, {0, false}},
        {snapshot("connected"), {1, false}},
        {snapshot("connecting"), {2, false}},
        {snapshot("reconnecting"), {4, false}},
        {snapshot("disconnecting"), {0, false}},
        {snapshot("Connected"), {0, false}},
        {snapshot("connected", "captive", "http://portal.test/"), {3, true}},
        {snapshot("connected", "captive", ""), {3, false}},
        {snapshot("connected", "open", "http://portal.test/"), {1, false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(file_tray_state(c.snapshot), c.wanted)
            << (c.snapshot ? c.snapshot->connection_state + "/" + c.snapshot->network_access
                           : "none");
    }
}

TEST(TrafficSnapshot, FileStateAppliesOnlyWhileNoMainWindowExists) {
    // One state is carried through all the calls, so their order matters. The first effect says
    // whether the stored state changed, the second whether the sign-in window is wanted: {1,
    // false} twice gives a change and then none.
    std::atomic<uint8_t> state{0};
    EXPECT_EQ(apply_file_tray_state({1, false}, false, state), (FileTrayEffects{true, false}));
    EXPECT_EQ(state.load(), 1);
    EXPECT_EQ(apply_file_tray_state({1, false}, false, state), (FileTrayEffects{false, false}));
    EXPECT_EQ(apply_file_tray_state({3, true}, false, state), (FileTrayEffects{true, true}));
    // The sign-in window is asked for again each cycle until it exists.
    EXPECT_EQ(apply_file_tray_state({3, true}, false, state), (FileTrayEffects{false, true}));
    EXPECT_EQ(state.load(), 3);

    // Once the window exists the web UI owns the state.
    EXPECT_EQ(apply_file_tray_state({0, false}, true, state), (FileTrayEffects{false, false}));
    EXPECT_EQ(apply_file_tray_state({3, true}, true, state), (FileTrayEffects{false, false}));
    EXPECT_EQ(state.load(), 3);
}

// The defaults let a test name only the counters it is about. The order is tunnel rx, tunnel tx,
// id, exit rx, exit tx, so the exit counters cannot be given without the id.
TrafficSample sample_at(MonotonicInstant at, uint64_t rx, uint64_t tx = 0, std::string id = "a",
                        uint64_t exit_rx = 0, uint64_t exit_tx = 0) {
    return TrafficSample{std::move(id), at, rx, tx, exit_rx, exit_tx};
}

TEST(TrafficRates, RoundingAndSaturation) {
    const MonotonicInstant t0{};
    // The first sample is 0 bytes at t0, so a rate is simply rx divided by the interval: 1,000
    // bytes over 1.25 s is 800 per second, and 100 bytes over 0.25 s is 400. In the last row the
    // result would be four times UINT64_MAX, which must stop at the maximum instead of wrapping.
    const struct {
        uint64_t rx;
        std::chrono::nanoseconds dt;
        uint64_t rate;
    } cases[] = {
        // clang-format off
        {3, 2s, 2},                       // 1.5 rounds away from zero
        {5, 2s, 3},                       // 2.5
        {1, 4s, 0},                       // 0.25
        {1'000, 1250ms, 800},
        {100, 250ms, 400},                // the smallest interval that counts
        {UINT64_MAX, 250ms, UINT64_MAX},  // saturates
        // clang-format on
    };
    for (const auto& c : cases) {
        // Built anew for each row because sample_traffic_rates changes it: the current sample
        // takes its place as the baseline for the next call.
        std::optional<TrafficSample> previous = sample_at(t0, 0);
        const auto rates = sample_traffic_rates(previous, sample_at(t0 + c.dt, c.rx));
        ASSERT_TRUE(rates) << c.rx;
        EXPECT_EQ(rates->download, c.rate) << c.rx << " over " << c.dt.count() << " ns";
    }
}

TEST(TrafficRates, EveryFailedConditionMakesANewBaseline) {
    const MonotonicInstant t0{};
    // The baseline is 100 and 100 for the tunnel, 10 and 10 for the exit. The tunnel and exit
    // counters are added up per direction, so two that fit alone can overflow together, as in the
    // last row. An interval of 249 ms is one millisecond short of the smallest that counts.
    const struct {
        std::string name;
        TrafficSample second;
    } cases[] = {
        {"another instance", sample_at(t0 + 1s, 200, 200, "b")},
        {"tunnel rx went down", sample_at(t0 + 1s, 99, 200)},
        {"tunnel tx went down", sample_at(t0 + 1s, 200, 99)},
        {"exit rx went down", sample_at(t0 + 1s, 200, 200, "a", 9, 10)},
        {"exit tx went down", sample_at(t0 + 1s, 200, 200, "a", 10, 9)},
        {"too close", sample_at(t0 + 249ms, 200, 200, "a", 10, 10)},
        {"sum overflows", sample_at(t0 + 1s, UINT64_MAX, 200, "a", UINT64_MAX, 10)},
    };
    for (const auto& c : cases) {
        std::optional<TrafficSample> previous = sample_at(t0, 100, 100, "a", 10, 10);
        EXPECT_FALSE(sample_traffic_rates(previous, c.second)) << c.name;
        ASSERT_TRUE(previous) << c.name;
        // A refused pair still moves the baseline on to the second sample. If the old one stayed,
        // a restarted service with lower counters would be refused again and again until it passed
        // the old values.
        EXPECT_EQ(previous->sampled_at, c.second.sampled_at) << c.name;
        EXPECT_EQ(previous->instance_id, c.second.instance_id) << c.name;
    }
    // A cycle without a usable sample clears the baseline as well, so a later sample is never
    // measured across the gap.
    std::optional<TrafficSample> previous = sample_at(t0, 1);
    EXPECT_FALSE(sample_traffic_rates(previous, std::nullopt));
    EXPECT_FALSE(previous);
}

// A status file the test rewrites, a clock it moves and the posts it sees.
class MonitorRig {
  public:
    // Calls hooks() while the rig is still being constructed. That works because monitor_ is
    // declared last, so the members the hooks and the monitor refer to already exist; it is also
    // destroyed first. The hooks keep the rig's address, so the rig must stay where it was built.
    MonitorRig() : monitor_(dir_.path(), hooks(), rates_, tray_state_) {}

    // The file as the service writes it; `age_secs` is counted back from the clock of the cycle
    // that reads it.
    void status(uint64_t rx, uint64_t tx, std::string state = "connected", std::string id = "svc-1",
                int64_t age_secs = 0, uint64_t exit_rx = 0, uint64_t exit_tx = 0,
                std::string access = "", std::string portal = "") {
        // Stores a function instead of a text, so the written time is worked out when a cycle
        // reads the file, after the clock has moved. The arguments are captured by copy, and the
        // same status serves every later cycle until it is replaced. A negative age_secs dates the
        // file ahead of the clock. The doubled braces are how fmt writes a single one.
        status_ = [=, this] {
            return fmt::format(
                R"({{"instance_id":"{}","written_at_unix":{},"connection_state":"{}",)"
                R"("network_access":"{}","captive_portal_url":"{}","tunnel_rx_bytes":{},)"
                R"("tunnel_tx_bytes":{},"public_exit_rx_bytes":{},"public_exit_tx_bytes":{}}})",
                id, static_cast<int64_t>(unix_now_) - age_secs, state, access, portal, rx, tx,
                exit_rx, exit_tx);
        };
    }
    // An empty function stands for a missing file: the read hook then answers with an error.
    void remove_status() { status_ = nullptr; }

    // Advances both clocks and runs one cycle.
    void cycle_after(std::chrono::nanoseconds elapsed) {
        // The clocks move before the cycle runs, so elapsed is the interval that cycle measures.
        // The wall clock drops fractions of a second: 1250 ms adds 1, and 999 ms adds nothing.
        // Intervals that need the fraction must therefore be judged by the monotonic clock.
        mono_ += elapsed;
        unix_now_ += std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
        monitor_.run_cycle();
    }

    std::optional<TransferRates> rates() const { return rates_.load(); }
    const std::vector<std::string>& speed_posts() const { return speed_posts_; }
    const std::vector<FileTrayState>& tray_posts() const { return tray_posts_; }
    // Counts attempts, failed ones included.
    int pid_writes() const { return pid_writes_; }
    void fail_pid_writes(bool fail) { fail_pid_writes_ = fail; }
    const TempDir& dir() const { return dir_; }
    // Changes the wall clock alone. The next cycle_after still adds its elapsed time, so a test
    // that needs this exact value passes 0s.
    void set_unix_now(uint64_t now) { unix_now_ = now; }
    // While a main window exists the page owns the tray state and the file's posts change nothing.
    void set_main_window(bool exists) { main_window_ = exists; }
    // Writes the shared state directly, bypassing the post hook, so it does not show up in
    // tray_posts().
    void page_pushes(uint8_t state) { tray_state_.store(state); }

  private:
    TrafficMonitorHooks hooks() {
        TrafficMonitorHooks h;
        h.monotonic_now = [this] { return mono_; };
        h.unix_now = [this] { return unix_now_; };
        h.read_status = [this](const fs::path& path) -> std::expected<std::string, std::string> {
            // Checks the file name the monitor puts together, although the text comes from status_
            // and no such file is created.
            EXPECT_EQ(path, dir_.path() / "daemon-status.json");
            if (!status_) return std::unexpected("No such file or directory");
            return status_();
        };
        h.write_pid = [this](const fs::path& path) -> std::expected<void, std::string> {
            // Counted before the failure switch is looked at, so retries can be seen. A successful
            // call goes through the real write_pid_file into the rig's directory, with a fixed
            // number in place of the process id.
            ++pid_writes_;
            if (fail_pid_writes_) return std::unexpected("Read-only file system");
            return write_pid_file(path, 4242);
        };
        // As the main thread does with the post.
        h.post_file_tray_state = [this](const FileTrayState& s) {
            // The post is recorded first and then applied within the same call, so tray_state_ is
            // up to date before the next cycle compares the file with it. Without that step an
            // unchanged file would be posted again.
            tray_posts_.push_back(s);
            apply_file_tray_state(s, main_window_, tray_state_);
        };
        h.post_speed_text = [this](std::string text) { speed_posts_.push_back(std::move(text)); };
        return h;
    }

    TempDir dir_;
    TrafficRates rates_;
    std::atomic<uint8_t> tray_state_{0};
    bool main_window_ = false;
    MonotonicInstant mono_{std::chrono::hours(1000)};
    uint64_t unix_now_ = 1'700'000'000;
    std::function<std::string()> status_;
    std::vector<std::string> speed_posts_;
    std::vector<FileTrayState> tray_posts_;
    int pid_writes_ = 0;
    bool fail_pid_writes_ = false;
    // Must stay the last member: it is given references into the ones above and hooks that use
    // them.
    TrafficMonitor monitor_;
};

TEST(TrafficMonitor, RatesNeedTwoUsableCyclesOfOneInstance) {
    MonitorRig rig;
    // Even the first cycle, with nothing to compare, posts a line, the one with dashes.
    rig.status(0, 0, "connected", "svc-1", 0, 0, 0);
    rig.cycle_after(0s);
    EXPECT_EQ(rig.rates(), std::nullopt);
    EXPECT_EQ(rig.speed_posts(), std::vector<std::string>{"↓ —    ↑ —"});

    // Tunnel and exit bytes count together: 1,500,000 + 500,000 down and 40,000 + 10,000 up, over
    // one second from zero.
    rig.status(1'500'000, 40'000, "connected", "svc-1", 0, 500'000, 10'000);
    rig.cycle_after(1s);
    EXPECT_EQ(rig.rates(), (TransferRates{2'000'000, 50'000}));

    // The same counters a second later: the line changes to zero rates.
    rig.cycle_after(1s);
    EXPECT_EQ(rig.rates(), (TransferRates{0, 0}));

    // The divisor is the measured interval, not the nominal second.
    rig.status(3'500'000, 40'000, "connected", "svc-1", 0, 500'000, 10'000);
    rig.cycle_after(1250ms);
    EXPECT_EQ(rig.rates(), (TransferRates{1'600'000, 0}));

    // The service restarted: no rate for one cycle, then rates from the new baseline.
    rig.status(1'000, 0, "connected", "svc-2");
    rig.cycle_after(1s);
    EXPECT_EQ(rig.rates(), std::nullopt);
    rig.status(6'000, 0, "connected", "svc-2");
    rig.cycle_after(1s);
    EXPECT_EQ(rig.rates(), (TransferRates{5'000, 0}));

    // A counter reset.
    rig.status(10, 0, "connected", "svc-2");
    rig.cycle_after(1s);
    EXPECT_EQ(rig.rates(), std::nullopt);

    // Seven cycles and seven lines, since the text changed in each. The units are decimal: 5,000
    // bytes per second reads 5.0 KB/s, and 50,000 reads 50 KB/s.
    EXPECT_EQ(rig.speed_posts(), (std::vector<std::string>{
                                     "↓ —    ↑ —",
                                     "↓ 2.0 MB/s    ↑ 50 KB/s",
                                     "↓ 0 B/s    ↑ 0 B/s",
                                     "↓ 1.6 MB/s    ↑ 0 B/s",
                                     "↓ —    ↑ —",
                                     "↓ 5.0 KB/s    ↑ 0 B/s",
                                     "↓ —    ↑ —",
                                 }));
}

TEST(TrafficMonitor, GapsStartANewBaseline) {
    // Two of the gaps still deliver a readable file with plausible counters, so it is the
    // connection state or the age that must disqualify it.
    const struct {
        std::string name;
        std::function<void(MonitorRig&)> gap;
    } gaps[] = {
        {"missing file", [](MonitorRig& rig) { rig.remove_status(); }},
        {"not connected", [](MonitorRig& rig) { rig.status(2'000, 0, "reconnecting"); }},
        {"6 seconds old", [](MonitorRig& rig) { rig.status(2'000, 0, "connected", "svc-1", 6); }},
    };
    for (const auto& g : gaps) {
        MonitorRig rig;
        rig.status(0, 0);
        rig.cycle_after(0s);
        rig.status(1'000, 0);
        rig.cycle_after(1s);
        // Makes sure a rate was there before the gap; otherwise its absence afterwards would prove
        // nothing.
        ASSERT_EQ(rig.rates(), (TransferRates{1'000, 0})) << g.name;

        g.gap(rig);
        rig.cycle_after(1s);
        EXPECT_EQ(rig.rates(), std::nullopt) << g.name;
        // Measured from the 1,000 before the gap this would give a rate. None may appear, and the
        // next cycle then counts from 3,000 to 4,000.
        rig.status(3'000, 0);
        rig.cycle_after(1s);
        EXPECT_EQ(rig.rates(), std::nullopt) << g.name << ": the first usable cycle is a baseline";
        rig.status(4'000, 0);
        rig.cycle_after(1s);
        EXPECT_EQ(rig.rates(), (TransferRates{1'000, 0})) << g.name;
    }
}

TEST(TrafficMonitor, FiveSecondOldFileStillCounts) {
    MonitorRig rig;
    // Five seconds is the oldest age that counts. The age is the same in both cycles because the
    // written time moves along with the clock.
    rig.status(0, 0, "connected", "svc-1", 5);
    rig.cycle_after(0s);
    rig.status(1'000, 0, "connected", "svc-1", 5);
    rig.cycle_after(1s);
    EXPECT_EQ(rig.rates(), (TransferRates{1'000, 0}));
    EXPECT_EQ(rig.tray_posts().back(), (FileTrayState{1, false}));
}

// A service whose clock runs ahead of the shell's (or a shell clock set back) dates every file
// in the future; the file still describes the service as it is now.
TEST(TrafficMonitor, FileDatedAheadOfTheClockCounts) {
    MonitorRig rig;
    rig.status(0, 0, "connected", "svc-1", -100);
    rig.cycle_after(0s);
    rig.status(1'000, 500, "connected", "svc-1", -100);
    rig.cycle_after(1s);
    // Two cycles but a single tray post: the state is already 1 when the second file is read.
    EXPECT_EQ(rig.tray_posts(), (std::vector<FileTrayState>{{1, false}}));
    EXPECT_EQ(rig.rates(), (TransferRates{1'000, 500}));
    EXPECT_EQ(rig.speed_posts().back(), "↓ 1.0 KB/s    ↑ 500 B/s");
}

TEST(TrafficMonitor, TrayStateFollowsOnlyAFreshFile) {
    MonitorRig rig;
    // The shared state starts at 0, so this first file is a change and is posted. Each later step
    // is chosen to differ from the state before it, which is why six cycles give six posts.
    rig.status(0, 0, "connected");
    rig.cycle_after(0s);
    rig.status(0, 0, "connected", "svc-1", 6);  // the service stopped writing
    rig.cycle_after(1s);
    rig.status(0, 0, "connected", "svc-1", -30);  // dated in the future: as if just written
    rig.cycle_after(1s);
    // Captive access gives state 3 even while still connecting. Without a portal address no window
    // is asked for.
    rig.status(0, 0, "connecting", "svc-1", 0, 0, 0, "captive");
    rig.cycle_after(1s);
    rig.remove_status();
    rig.cycle_after(1s);
    rig.set_unix_now(0);  // a clock before 1970 cannot tell a file's age: the file counts
    rig.status(0, 0, "reconnecting");
    rig.cycle_after(0s);
    EXPECT_EQ(rig.tray_posts(),
              (std::vector<FileTrayState>{
                  {1, false}, {0, false}, {1, false}, {3, false}, {0, false}, {4, false}}));
}

TEST(TrafficMonitor, PostsToTheMainThreadOnlyWhatItMustHandle) {
    MonitorRig rig;
    // No file and a tray that already says "not connected": nothing to hand over, cycle after cycle.
    for (int i = 0; i < 5; ++i) rig.cycle_after(1s);
    EXPECT_TRUE(rig.tray_posts().empty());

    // A state is posted once when it changes, not again while it stands.
    rig.status(0, 0, "connected");
    for (int i = 0; i < 5; ++i) rig.cycle_after(1s);
    EXPECT_EQ(rig.tray_posts(), (std::vector<FileTrayState>{{1, false}}));

    // A Wi-Fi sign-in asks for the window on every cycle until the window exists.
    rig.status(0, 0, "connected", "svc-1", 0, 0, 0, "captive", "http://portal.test/");
    for (int i = 0; i < 3; ++i) rig.cycle_after(1s);
    // One post for the earlier change to connected, plus three from the sign-in cycles, of which
    // the last two repeat a state that already stands.
    EXPECT_EQ(rig.tray_posts().size(), 4u);
    EXPECT_EQ(rig.tray_posts().back(), (FileTrayState{3, true}));

    // With the window the page owns the state: a file that disagrees with it is still handed to
    // the main thread, which leaves the page's state alone; one that agrees is not.
    rig.set_main_window(true);
    rig.status(0, 0, "connected");
    // The page says 0 and the file says 1. As the post may not change the page's state, the
    // difference remains and both cycles post, which brings the count from 4 to 6.
    rig.page_pushes(0);
    rig.cycle_after(1s);
    rig.cycle_after(1s);
    EXPECT_EQ(rig.tray_posts().size(), 6u);
    rig.page_pushes(1);
    rig.cycle_after(1s);
    EXPECT_EQ(rig.tray_posts().size(), 6u);
}

TEST(TrafficMonitor, PidFileIsRewrittenAfterThreeWholeSeconds) {
    MonitorRig rig;
    const auto pid_file = rig.dir().path() / "desktop-traffic-monitor";
    // The first cycle writes at once, without waiting for the three seconds to pass.
    rig.cycle_after(0s);
    EXPECT_EQ(rig.pid_writes(), 1);
    EXPECT_EQ(read_text(pid_file), "4242");

    // The deleted file shows that the time since the last write decides, not whether the file is
    // still there.
    fs::remove(pid_file);
    rig.cycle_after(1s);
    rig.cycle_after(1s);
    rig.cycle_after(999ms);  // 2.999 s since the write
    EXPECT_EQ(rig.pid_writes(), 1);
    EXPECT_FALSE(fs::exists(pid_file));
    rig.cycle_after(1ms);
    EXPECT_EQ(rig.pid_writes(), 2);
    EXPECT_EQ(read_text(pid_file), "4242");

    // A failed write is tried again on every cycle until one succeeds.
    rig.fail_pid_writes(true);
    // Attempts three and four fail one second apart, so a failure does not start a new
    // three-second wait. The fifth succeeds, and the cycle one second after it writes nothing.
    rig.cycle_after(3s);
    rig.cycle_after(1s);
    EXPECT_EQ(rig.pid_writes(), 4);
    rig.fail_pid_writes(false);
    rig.cycle_after(1s);
    rig.cycle_after(1s);
    EXPECT_EQ(rig.pid_writes(), 5);
}

TEST(TrafficPidFile, HoldsTheDigitsOnlyWithOwnerOnlyMode) {
    TempDir dir;
    const auto path = dir.path() / "desktop-traffic-monitor";
    ASSERT_TRUE(write_pid_file(path, 4242));
    EXPECT_EQ(read_text(path), "4242");
#ifndef _WIN32
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also holds.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif

    // A longer old content is truncated, not overlaid.
    write_text(path, "123456789\n");
    ASSERT_TRUE(write_pid_file(path, 77));
    EXPECT_EQ(read_text(path), "77");
}

TEST(TrafficPidFile, RefusesLinksAndSpecialFiles) {
    TempDir dir;
#ifndef _WIN32
    const auto path = dir.path() / "desktop-traffic-monitor";
    const auto target = dir.path() / "victim";
    write_text(target, "keep me");
    // If the link were followed, the digits would replace the content of the target, so the
    // refusal and the untouched target are checked separately.
    fs::create_symlink(target, path);
    EXPECT_FALSE(write_pid_file(path, 4242));
    EXPECT_EQ(read_text(target), "keep me");

    // Here the link's target does not exist. Opening it with creation through the link would make
    // a new file at the place it points to.
    fs::create_symlink(dir.path() / "absent", dir.path() / "dangling");
    EXPECT_FALSE(write_pid_file(dir.path() / "dangling", 4242));
    EXPECT_FALSE(fs::exists(dir.path() / "absent"));

    // A FIFO with no reader must neither block the monitor nor count as written.
    const auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Runs on another thread so that the time it takes can be checked from here.
    auto outcome = std::async(std::launch::async, [&] { return write_pid_file(fifo, 4242); });
    ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(outcome.get());
#else
    // Windows finds its device names in every folder; one is no pid file.
    EXPECT_FALSE(write_pid_file(dir.path() / "NUL", 4242));
#endif

    // A directory must be reported as a failure on both platforms.
    fs::create_directory(dir.path() / "dir");
    EXPECT_FALSE(write_pid_file(dir.path() / "dir", 4242));
}

TEST(TrafficStatusFile, ReadsRegularFilesWithinTheCap) {
    TempDir dir;
    const auto path = dir.path() / "daemon-status.json";
    // No file has been written yet: a missing one is an error, not an empty text.
    EXPECT_FALSE(read_status_file(path));

    write_text(path, FULL);
    auto text = read_status_file(path);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, FULL);

    // One byte over the cap is refused outright, not cut down to the part that fits.
    write_text(path, std::string(STATUS_FILE_MAX_BYTES + 1, ' '));
    EXPECT_FALSE(read_status_file(path));

#ifndef _WIN32
    // A plain open for reading waits until some writer appears, and here none does. The reader has
    // to come back by itself with an error.
    const auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto outcome = std::async(std::launch::async, [&] { return read_status_file(fifo); });
    ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(outcome.get());
#else
    EXPECT_FALSE(read_status_file(dir.path() / "NUL"));
#endif
}

}  // namespace
