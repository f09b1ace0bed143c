// The boot service read through the stand-in: the vector, the record and the program's failure.
#include "cli/boot_service.h"

#include <gtest/gtest.h>

#include "standin_support.h"

using namespace halvoran::cli;
using namespace standin_test;
using namespace std::chrono_literals;

namespace {

TEST(CliBootService, ReadsTheProgramsRecord) {
    StandinState state;
    state.scenario(Json{{"merge", {{"autostart", {{"owned", false}, {"owned_by", "the command-line client"}}}}}});
    auto record = query_boot_service(standin_directory(), 10s);
    ASSERT_TRUE(record) << record.error();
    EXPECT_TRUE(record->supported);
    EXPECT_FALSE(record->installed);
    EXPECT_FALSE(record->owned);
    EXPECT_EQ(record->owned_by, "the command-line client");
    // One journal entry means the query ran the program once, with the JSON form of the status
    // command.
    auto journal = state.journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0]["args"], Json::array({"autostart", "status", "--json"}));
    EXPECT_EQ(journal[0]["managed_by"], "desktop-app");
}

TEST(CliBootService, AFailingProgramGivesItsMessage) {
    StandinState state;
    // The rule names only the first argument, yet it applies to the whole `autostart status
    // --json` command. The caller gets the message alone, without the reason.
    state.rule({{"args", {"autostart"}}, {"fail", {{"reason", "internal"}, {"message", "systemd is not running"}}}});
    auto record = query_boot_service(standin_directory(), 10s);
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error(), "systemd is not running");
}

TEST(CliBootService, AHangingProgramIsGivenUp) {
    StandinState state;
    // The program sleeps for 5000 ms against a limit of 300 ms, so only the limit can produce this
    // answer.
    state.rule({{"args", {"autostart"}}, {"sleep_ms", 5000}});
    auto record = query_boot_service(standin_directory(), 300ms);
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error(), "cannot read the boot service: no answer in time");
}

}  // namespace
