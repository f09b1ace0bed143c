// How much a web UI run of the command-line program costs over a bare spawn-and-wait of the same
// program: the allow-list check, the environment copy, the capture and the decoding. Prints the
// ratio of the two, measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "bench_times.h"

#include "cli/cli_runs.h"
#include "platform/child_process.h"

namespace {

// Two benchmarks run the same program with these same arguments, once through run_child and once
// through run_cli_for_web_ui, so the difference is the cost of the extra layer. RatioReporter
// collects their times as they are reported and prints the ratio at the end. main sets up the
// state directory in the environment before either runs.
const std::vector<std::string> STATUS = {"status", "--local", "--json"};

std::filesystem::path standin() { return HALVORAN_STANDIN_PATH; }

void bare_spawn_and_wait(benchmark::State& state) {
    halvoran::platform::ChildSpec spec;
    spec.program = standin().string();
    spec.args = STATUS;
    for (auto _ : state) {
        auto output = halvoran::platform::run_child(spec);
        if (!output || output->exit.code != 0) state.SkipWithError("the stand-in did not answer");
        benchmark::DoNotOptimize(output);
    }
}

void run_cli_round_trip(benchmark::State& state) {
    const auto dir = standin().parent_path();
    for (auto _ : state) {
        auto outcome = halvoran::cli::run_cli_for_web_ui(STATUS, std::nullopt, dir);
        if (!outcome || outcome->code != 0) state.SkipWithError("run_cli failed");
        benchmark::DoNotOptimize(outcome);
    }
}

// Real time is used because the work is done mostly in a child process, which this process's own
// CPU time would not show.
BENCHMARK(bare_spawn_and_wait)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(run_cli_round_trip)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_None) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            // The bare function name is stored, since the full benchmark name also carries
            // suffixes for options such as the minimum time, and the lookups in Finalize would
            // miss it.
            times_.add({run.run_name.function_name, run.run_type == Run::RT_Aggregate,
                        run.aggregate_name, run.GetAdjustedRealTime()});
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto bare = times_.time_of("bare_spawn_and_wait").value_or(0);
        const auto cli = times_.time_of("run_cli_round_trip").value_or(0);
        // Without a time for the bare run there is nothing to divide by, so no ratio is printed.
        // With 10 ms bare and 12 ms through run_cli, the line says 1.2 and an overhead of 20 %.
        if (bare > 0) {
            std::cout << "run_cli round trip / bare spawn-and-wait: " << cli / bare << " (overhead "
                      << (cli / bare - 1.0) * 100.0 << " %)\n";
        }
    }

private:
    bench::BenchTimes times_;
};

}  // namespace

int main(int argc, char** argv) {
    const auto state = std::filesystem::temp_directory_path() / "halvoran-bench-standin";
    std::filesystem::create_directories(state);
    ::setenv("HALVORAN_STANDIN_STATE", state.c_str(), 1);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::filesystem::remove_all(state);
}
