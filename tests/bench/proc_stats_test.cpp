// The /proc readers of the start-up benchmark: a misread field would print a plausible but wrong
// table, so the texts the kernel writes are checked here, odd command names included.
#include <gtest/gtest.h>

#include <unistd.h>

#include "proc_stats.h"

namespace {

// Hands fixed texts in the kernel's /proc layouts to the bench parsers and compares the results
// with numbers worked out by hand, then checks how two samples are subtracted and how a process
// name becomes a role. The cases share no state and can run in any order. The last one reads the
// live /proc of the test process, so it asserts facts that hold on any run instead of exact
// figures.
TEST(BenchProcStat, FieldsAfterACommandNameWithSpacesAndParentheses) {
    // pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime
    // stime cutime cstime ...
    const std::string stat =
        "4242 (Core: Scrolling) (x)) S 17 4242 4242 0 -1 4194560 120 0 0 0 31 7 250 40 20 0 9";
    // The name is "Core: Scrolling) (x)", so the last ')' ends it. Splitting at spaces or at the
    // first ')' would shift the later fields; counted from S as field 3, ppid is field 4 and utime
    // to cstime are 14 to 17.
    auto fields = bench::parse_stat(stat);
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->ppid, 17);
    EXPECT_EQ(fields->utime, 31u);
    EXPECT_EQ(fields->stime, 7u);
    EXPECT_EQ(fields->cutime, 250u);
    EXPECT_EQ(fields->cstime, 40u);

    // Empty or cut-off text must give no value. The second text has a sound name but stops before
    // utime, and zeros there would pass for a measurement.
    EXPECT_FALSE(bench::parse_stat(""));
    EXPECT_FALSE(bench::parse_stat("4242 (short) S 17 4242"));
}

TEST(BenchProcStat, RollupAndStatusValues) {
    const std::string rollup =
        "55d0c0000000-7ffd00000000 ---p 00000000 00:00 0  [rollup]\n"
        "Rss:              170000 kB\n"
        "Pss:              120512 kB\n"
        "Pss_Anon:          90000 kB\n"
        "Private_Clean:      1000 kB\n"
        "Private_Dirty:     99000 kB\n";
    EXPECT_EQ(bench::parse_rollup_kib(rollup, "Pss"), 120512u);  // not Pss_Anon
    // No line is called plain Private, so the parts are added: 1000 + 99000. Pss has its own line
    // and must not grow by Pss_Anon to 210512.
    EXPECT_EQ(bench::parse_rollup_kib(rollup, "Private"), 100000u);
    EXPECT_FALSE(bench::parse_rollup_kib("Rss: 1 kB\n", "Pss"));

    const std::string status = "Name:\tgmain\nvoluntary_ctxt_switches:\t838\nnonvoluntary_ctxt_switches:\t12\n";
    EXPECT_EQ(bench::parse_status_value(status, "voluntary_ctxt_switches"), 838u);
    EXPECT_EQ(bench::parse_status_value(status, "nonvoluntary_ctxt_switches"), 12u);
}

TEST(BenchProcStat, PssByMappingSumsEachFileAndNamesTheRest) {
    const std::string smaps =
        "7f0000000000-7f0000100000 r--p 00000000 fe:01 123  /usr/lib/x86_64-linux-gnu/libssl.so.3\n"
        "Rss:                 300 kB\n"
        "Pss:                 100 kB\n"
        "Pss_Dirty:             7 kB\n"
        "VmFlags: rd mr mw me sd\n"
        "7f0000100000-7f0000200000 r-xp 00100000 fe:01 123  /usr/lib/x86_64-linux-gnu/libssl.so.3\n"
        "Pss:                  50 kB\n"
        "7f0000200000-7f0000300000 rw-p 00000000 00:00 0 \n"
        "Pss:                  20 kB\n"
        "7f0000300000-7f0000400000 rw-p 00000000 00:00 0\n"
        "Pss:                   5 kB\n"
        "55d000000000-55d000100000 rw-p 00000000 00:00 0          [heap]\n"
        "Pss:                 400 kB\n"
        "7f0000400000-7f0000500000 rw-s 00000000 00:05 99  /memfd:wayland (deleted)\n"
        "Pss:                   3 kB\n"
        "7f0000500000-7f0000600000 r--p 00000000 fe:01 7  /opt/my apps/halvoran\n"
        "Pss:                  11 kB\n";
    // The two libssl mappings add up to 100 + 50, without the 7 of Pss_Dirty. Unnamed mappings,
    // with or without a trailing space, share one entry: 20 + 5.
    const std::map<std::string, uint64_t> expected = {{"libssl.so.3", 150},
                                                      {"anonymous", 25},
                                                      {"[heap]", 400},
                                                      {"memfd:wayland (deleted)", 3},
                                                      {"halvoran", 11}};
    EXPECT_EQ(bench::parse_pss_by_mapping(smaps), expected);
}

TEST(BenchProcStat, DeltaCountsNewThreadsWholeAndIgnoresEndedOnes) {
    bench::ProcessSample before{10, bench::Role::web, "WebKitWebProces", 1.5, 0.25, {{10, 100}, {11, 50}}};
    bench::ProcessSample after{10, bench::Role::web, "WebKitWebProces", 2.0, 0.75, {{10, 130}, {12, 7}}};
    const auto d = bench::delta(before, after);
    EXPECT_EQ(d.role, bench::Role::web);
    EXPECT_DOUBLE_EQ(d.cpu_seconds, 0.5);
    EXPECT_DOUBLE_EQ(d.children_cpu_seconds, 0.5);
    // Thread 10 adds 130 - 100, new thread 12 its full 7. Ended thread 11 is left out; subtracting
    // plain totals would give 137 - 150 = -13.
    EXPECT_EQ(d.wakeups, 30u + 7u);
}

TEST(BenchProcStat, RolesByTheEngineProcessNames) {
    EXPECT_EQ(bench::role_of("anything", true), bench::Role::ui);
    // The kernel cuts a command name to 15 characters, so the full process names would not match.
    EXPECT_EQ(bench::role_of("WebKitWebProces", false), bench::Role::web);
    EXPECT_EQ(bench::role_of("WebKitNetworkPr", false), bench::Role::network);
    EXPECT_EQ(bench::role_of("halvoran", false), bench::Role::other);
}

TEST(BenchProcStat, SamplesThisProcess) {
    const auto tree = bench::sample_tree(::getpid(), "");
    ASSERT_FALSE(tree.empty());
    EXPECT_EQ(tree.front().pid, ::getpid());
    EXPECT_EQ(tree.front().role, bench::Role::ui);
    EXPECT_FALSE(tree.front().thread_wakeups.empty());
    EXPECT_TRUE(bench::pss_kib(::getpid()).value_or(0) > 0);
}

}  // namespace
