#include "bench/bench_times.h"

#include <gtest/gtest.h>

namespace {

TEST(BenchTimes, RepeatedBenchmarksStandForTheirMedianNotTheLastAggregate) {
    bench::BenchTimes times;
    // As the library reports three repetitions: the runs, then mean, median, stddev and cv.
    for (double t : {10.0, 14.0, 11.0}) times.add({"bare", false, "", t});
    times.add({"bare", true, "mean", 11.67});
    times.add({"bare", true, "median", 11.0});
    times.add({"bare", true, "stddev", 2.08});
    times.add({"bare", true, "cv", 0.18});
    EXPECT_EQ(times.time_of("bare"), 11.0);

    // Without repetitions: the one run; with runs only, their median.
    times.add({"single", false, "", 7.5});
    EXPECT_EQ(times.time_of("single"), 7.5);
    for (double t : {4.0, 1.0, 3.0, 2.0}) times.add({"four", false, "", t});
    EXPECT_EQ(times.time_of("four"), 2.5);
    EXPECT_FALSE(times.time_of("absent"));
}

}  // namespace
