/*
 * Checks how a command's JSON arguments become typed values. read_arg takes one key by its spec
 * and either returns a value of that kind or an error for the page; read_args does this for a
 * whole table of specs and stops at the first failure. The result is then asked by key and type.
 * std::monostate stands for an optional argument that was not given, and these tests also borrow
 * it to mark values that must be refused.
 */
#include "core/command_args.h"

#include <gtest/gtest.h>

#include <vector>

using namespace halvoran::core;
using nlohmann::json;

namespace {

// One value offered for one kind of argument, with the typed result it must give.
struct KindCase {
    ArgKind kind;
    json value;
    ArgValue expected;  // monostate: the value must be refused
};

// Usable as a marker because the table reads required arguments, for which no successful read
// yields monostate.
ArgValue refused() {
    return std::monostate{};
}

}  // namespace

TEST(CommandArgs, ReadsEachKindAndRefusesOtherValues) {
    // Whole numbers count however they are written, so 5.0 and 1e3 pass, up to
    // 18446744073709551615; one more no longer fits 64 bits and is refused. -0.5 must not be cut
    // down to 0. Kinds are not converted: "5", true and 1 are refused where another kind is
    // wanted. One bad element refuses a whole list. Channel ids start at 1, and further keys
    // beside the id are ignored.
    const KindCase cases[] = {
        {ArgKind::text, "hello", std::string("hello")},
        {ArgKind::text, "", std::string()},
        {ArgKind::text, 5, refused()},
        {ArgKind::text, json::array({"a"}), refused()},
        {ArgKind::boolean, true, true},
        {ArgKind::boolean, false, false},
        {ArgKind::boolean, 1, refused()},
        {ArgKind::boolean, "true", refused()},
        {ArgKind::uint64, 0, uint64_t{0}},
        {ArgKind::uint64, json::parse("18446744073709551615"), UINT64_MAX},
        {ArgKind::uint64, json::parse("5.0"), uint64_t{5}},  // the page's numbers are doubles
        {ArgKind::uint64, json::parse("1e3"), uint64_t{1000}},
        {ArgKind::uint64, json::parse("-1"), refused()},
        {ArgKind::uint64, json::parse("1.5"), refused()},
        {ArgKind::uint64, json::parse("18446744073709551616"), refused()},
        {ArgKind::uint64, json::parse("-0.5"), refused()},
        {ArgKind::uint64, json::parse("-2.0"), refused()},
        {ArgKind::uint64, "5", refused()},
        {ArgKind::uint64, true, refused()},
        {ArgKind::text_list, json::array({"connect", "--json"}),
         std::vector<std::string>{"connect", "--json"}},
        {ArgKind::text_list, json::array(), std::vector<std::string>{}},
        {ArgKind::text_list, json::array({"status", 1}), refused()},
        {ArgKind::text_list, json::array({"status", nullptr}), refused()},
        {ArgKind::text_list, "status", refused()},
        {ArgKind::channel, json{{"__halvoranChannel", 7}}, ChannelRef{7}},
        {ArgKind::channel, json{{"__halvoranChannel", 7}, {"other", 1}}, ChannelRef{7}},
        {ArgKind::channel, json{{"__halvoranChannel", 0}}, refused()},
        {ArgKind::channel, json{{"__halvoranChannel", -2}}, refused()},
        {ArgKind::channel, json{{"__halvoranChannel", "7"}}, refused()},
        {ArgKind::channel, json{{"id", 7}}, refused()},
        {ArgKind::channel, 7, refused()},
    };
    for (const auto& c : cases) {
        // Each value is wrapped under the same key, so an error can be checked for naming both the
        // key and the command.
        const auto read = read_arg(json{{"key", c.value}}, "some_command", {"key", c.kind});
        if (std::holds_alternative<std::monostate>(c.expected)) {
            ASSERT_FALSE(read.has_value()) << c.value.dump();
            EXPECT_NE(read.error().find("`key`"), std::string::npos) << read.error();
            EXPECT_NE(read.error().find("some_command"), std::string::npos) << read.error();
        } else {
            ASSERT_TRUE(read.has_value()) << c.value.dump() << ": " << read.error();
            EXPECT_EQ(*read, c.expected) << c.value.dump();
        }
    }
}

TEST(CommandArgs, AbsentAndNullMeanNoneOnlyForOptionalArguments) {
    // The third field says whether the argument is optional.
    const ArgSpec optional{"timeoutMs", ArgKind::uint64, true};
    const ArgSpec required{"timeoutMs", ArgKind::uint64, false};
    for (const json& args : {json::object(), json{{"timeoutMs", nullptr}}}) {
        const auto read = read_arg(args, "run_cli", optional);
        ASSERT_TRUE(read.has_value()) << args.dump();
        EXPECT_TRUE(std::holds_alternative<std::monostate>(*read));
    }
    // An optional argument that is given must still be of its kind.
    EXPECT_FALSE(read_arg(json{{"timeoutMs", -1}}, "run_cli", optional).has_value());

    const auto missing = read_arg(json::object(), "run_cli", required);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "command run_cli is missing its argument `timeoutMs`");
    // For a required argument null is not the same as absent: it is a value of the wrong kind and
    // gets that error.
    const auto null = read_arg(json{{"timeoutMs", nullptr}}, "run_cli", required);
    ASSERT_FALSE(null.has_value());
    EXPECT_NE(null.error(), missing.error());  // present but not a number: a kind error
}

TEST(CommandArgs, ReadArgsStopsAtTheFirstFailureAndIgnoresUnknownKeys) {
    // The order matters: arguments are checked in it, so it decides which of several faults is
    // reported.
    const ArgSpec specs[] = {{"version", ArgKind::text},
                             {"restoreTunnel", ArgKind::boolean},
                             {"onProgress", ArgKind::channel}};
    // The unknown key is no error, but it is not kept either: asking for it below gives nothing. A
    // known key asked with the wrong type gives nothing too, so a caller cannot tell the two
    // apart.
    const auto ok = read_args(json{{"version", "0.3.0"},
                                   {"restoreTunnel", true},
                                   {"onProgress", {{"__halvoranChannel", 3}}},
                                   {"unused", "ignored"}},
                              "desktop_update_install", specs);
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(ok->get<std::string>("version"), "0.3.0");
    EXPECT_EQ(ok->get<bool>("restoreTunnel"), true);
    EXPECT_EQ(ok->get<ChannelRef>("onProgress"), ChannelRef{3});
    EXPECT_EQ(ok->get<std::string>("unused"), std::nullopt);
    EXPECT_EQ(ok->get<bool>("version"), std::nullopt);  // asked with the wrong type

    // Both restoreTunnel and onProgress are wrong; the first in table order is reported.
    const auto bad = read_args(json{{"version", "0.3.0"}, {"restoreTunnel", "yes"}},
                               "desktop_update_install", specs);
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().find("`restoreTunnel`"), std::string::npos) << bad.error();

    // Arguments that are not an object are read as an object without keys.
    for (const json& args : {json(nullptr), json::array({"0.3.0"}), json("x")}) {
        // All three fail on `version`, the first spec, exactly as an empty object would.
        const auto read = read_args(args, "desktop_update_install", specs);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), "command desktop_update_install is missing its argument `version`");
    }
}

// What reference() writes must be accepted by read_arg, since both sides have to agree on the one
// key name and the number under it.
TEST(CommandArgs, ChannelReferenceRoundTrips) {
    const ChannelRef ref{42};
    EXPECT_EQ(ref.reference().dump(), R"({"__halvoranChannel":42})");
    const auto read = read_arg(json{{"onProgress", ref.reference()}}, "desktop_update_install",
                               {"onProgress", ArgKind::channel});
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(std::get<ChannelRef>(*read), ref);
}
