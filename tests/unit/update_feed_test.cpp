// The update feed's document, its versions and its dates: pure readers, run on every platform.
// (The feed check over HTTPS is tested in tests/updater.)
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "unit/update_feed_fixture.h"
#include "updater/release_date.h"
#include "updater/semver.h"
#include "updater/update_feed.h"

namespace {
using namespace halvoran::updater;

// Number parts compare as numbers, so 0.3.1 comes before 0.10.0 and beta.2 before beta.11. A
// pre-release comes before its release, and a shorter one before the same with more parts, as
// alpha before alpha.1.
TEST(SemVer, PrecedenceFollowsTheSemVerRules) {
    // The order from the SemVer 2.0 text, then build metadata that plays no part.
    const std::vector<std::string> ascending = {"0.2.193",
                                                "0.3.0-alpha",
                                                "0.3.0-alpha.1",
                                                "0.3.0-alpha.beta",
                                                "0.3.0-beta",
                                                "0.3.0-beta.2",
                                                "0.3.0-beta.11",
                                                "0.3.0-rc.1",
                                                "0.3.0",
                                                "0.3.1",
                                                "0.10.0",
                                                "1.0.0-0.3.7",
                                                "1.0.0-x.7.z.92",
                                                "1.0.0",
                                                "18446744073709551615.0.0"};
    // Compares each version with its neighbour, so a new one must go in at its place in the order.
    // Writing i + 1 on the left avoids subtracting from an unsigned size.
    for (size_t i = 0; i + 1 < ascending.size(); ++i) {
        SCOPED_TRACE(ascending[i] + " < " + ascending[i + 1]);
        const auto a = parse_semver(ascending[i]), b = parse_semver(ascending[i + 1]);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(compare_semver(*a, *b), std::strong_ordering::less);
        // The reverse is checked too, so a comparison that answered "less" for everything would
        // fail.
        EXPECT_EQ(compare_semver(*b, *a), std::strong_ordering::greater);
    }
    // Build metadata may have a leading zero, as in "a.01", while the pre-release "01" is refused
    // below.
    EXPECT_EQ(compare_semver(*parse_semver("1.0.0+a.01"), *parse_semver("1.0.0+b")),
              std::strong_ordering::equal);
    // Metadata plays no part in the order but is kept when the version is written out again.
    EXPECT_EQ(to_string(*parse_semver("1.2.3-rc.1+build.7")), "1.2.3-rc.1+build.7");
    // The last one is a single step above the largest 64-bit number, which the ascending list
    // accepts.
    for (const char* bad :
         {"01.0.0", "1.0", "1.0.0.0", "1.0.0-", "1.0.0-01", "1.0.0+", "1.0.0-a..b", "v1.0.0",
          "1.0.0-a_b", "", "1.0.0 ", "18446744073709551616.0.0"}) {
        EXPECT_FALSE(parse_semver(bad)) << bad;
    }
}

// The written form drops the hour's leading zero and trailing zeros of the fraction, but keeps at
// least one digit: 08:03:00 becomes 8:03:00.0. Digits beyond nanoseconds are cut. A leap second,
// :60, becomes the last nanosecond of second 59.
TEST(ReleaseDate, ReadsRfc3339AndWritesTheUpdateInfoForm) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2025-01-05T08:03:00Z", "2025-01-05 8:03:00.0 +00:00:00"},
        {"2025-06-30T23:59:59.25+08:00", "2025-06-30 23:59:59.25 +08:00:00"},
        {"2024-02-29t10:00:00.123456789123-05:30", "2024-02-29 10:00:00.123456789 -05:30:00"},
        {"2025-12-31T23:59:60Z", "2025-12-31 23:59:59.999999999 +00:00:00"},
        {"2025-03-01T00:00:00.000100z", "2025-03-01 0:00:00.0001 +00:00:00"},
    };
    for (const auto& [text, formatted] : cases) {
        SCOPED_TRACE(text);
        const auto date = parse_rfc3339(text);
        ASSERT_TRUE(date);
        // The time keeps its own offset and is not moved to UTC: 23:59:59.25 at +08:00 is written
        // with the same hour and offset.
        EXPECT_EQ(format_update_date(*date), formatted);
    }
    // February 29 is refused for 2025 but accepted for 2024 above, so the day is checked against
    // the year. An offset needs its colon, a dot needs digits after it, and nothing may follow the
    // date.
    for (const char* bad :
         {"2025-02-29T00:00:00Z", "2025-01-05T08:03:00", "2025-01-05T24:00:00Z",
          "2025-13-01T00:00:00Z", "2025-01-05T08:03:00.Z", "2025-01-05T08:03Z", "2025-01-05",
          "2025-01-05T08:03:00+0800", "2025-01-05T08:03:00Z ", "2025-1-05T08:03:00Z"}) {
        EXPECT_FALSE(parse_rfc3339(bad)) << bad;
    }
}

using halvoran::testing::BOTH_ENTRIES;
using halvoran::testing::feed;

TEST(UpdateFeed, ChoosesThePlatformEntryAndReadsStrictly) {
    // The AppImage entry comes first in this document, so the plain one must be chosen by its key
    // and not by its position.
    const auto both = read_update_feed(feed("0.3.0", BOTH_ENTRIES), LINUX_TARGET);
    ASSERT_TRUE(both) << both.error();
    // Linux takes the package entry, never an image of another kind beside it.
    EXPECT_EQ(both->target, "linux-x86_64");
    EXPECT_EQ(both->url, "https://a/plain");
    EXPECT_EQ(both->signature, "sig-p");
    EXPECT_EQ(read_update_feed(feed("0.3.0", BOTH_ENTRIES), WINDOWS_TARGET)->url,
              "https://a/setup.exe");

    const auto plain = read_update_feed(
        feed("0.3.0", R"({"linux-x86_64":{"url":"https://a/p","signature":"s"}})"), LINUX_TARGET);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->target, "linux-x86_64");
    // Notes and date are optional: when the feed leaves them out, the result is still usable and
    // both stay empty.
    EXPECT_FALSE(plain->notes);
    EXPECT_FALSE(plain->pub_date);

    // The extra text begins with a comma because feed() pastes it directly after the version
    // value.
    const auto dated = read_update_feed(
        feed("0.3.0", BOTH_ENTRIES, R"(,"notes":"Fixes","pub_date":"2025-01-05T08:03:00Z")"),
        LINUX_TARGET);
    ASSERT_TRUE(dated);
    EXPECT_EQ(dated->notes, "Fixes");
    EXPECT_EQ(format_update_date(*dated->pub_date), "2025-01-05 8:03:00.0 +00:00:00");
    // An explicit null is accepted for both fields, while a number as notes is refused below.
    EXPECT_TRUE(read_update_feed(feed("0.3.0", BOTH_ENTRIES, R"(,"notes":null,"pub_date":null)"),
                                 LINUX_TARGET));

    // The first text is just the label for a failure. With a repeated key a lenient parser would
    // quietly pick one of the two versions, so the document is refused. In the last case the notes
    // alone fill MAX_FEED_BYTES, and the JSON around them takes it over the limit.
    const std::vector<std::pair<const char*, std::string>> unusable = {
        {"no entry for this platform",
         feed("0.3.0", R"({"windows-x86_64":{"url":"u","signature":"s"}})")},
        {"the entry lacks its signature", feed("0.3.0", R"({"linux-x86_64":{"url":"u"}})")},
        {"only an entry of another kind",
         feed("0.3.0", R"({"linux-x86_64-appimage":{"url":"u","signature":"s"}})")},
        {"a url that is not text", feed("0.3.0", R"({"linux-x86_64":{"url":1,"signature":"s"}})")},
        {"a version that is not SemVer", feed("0.3", BOTH_ENTRIES)},
        {"no version", std::string(R"({"platforms":{}})")},
        {"a repeated key", feed("0.3.0", BOTH_ENTRIES, R"(,"version":"9.9.9")")},
        {"notes that are not text", feed("0.3.0", BOTH_ENTRIES, R"(,"notes":5)")},
        {"a date that is not RFC 3339",
         feed("0.3.0", BOTH_ENTRIES, R"(,"pub_date":"5 January 2025")")},
        {"incomplete JSON", feed("0.3.0", BOTH_ENTRIES).substr(0, 40)},
        {"not an object", std::string("[]")},
        {"larger than 1 MiB",
         feed("0.3.0", BOTH_ENTRIES,
              fmt::format(R"(,"notes":"{}")", std::string(MAX_FEED_BYTES, 'n')))},
    };
    for (const auto& [name, document] : unusable) {
        // Checks that the document is refused, not which error is given. All are read for the
        // Linux target, which is why a feed with just a Windows entry belongs in the list.
        EXPECT_FALSE(read_update_feed(document, LINUX_TARGET)) << name;
    }
}

}  // namespace
