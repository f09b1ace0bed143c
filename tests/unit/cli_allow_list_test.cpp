/*
 * Checks which command lines the renderer may run, by passing whole argument vectors to
 * `check_cli_allow_list` and comparing the verdict with a table. Builders produce the long `share`
 * vectors so that a row shows just the values under test. Separate tests cover the refusal text
 * and the two helpers for share targets and unsigned numbers, which are called directly with more
 * edge cases than the vectors hold. Every check is a pure call on literals, so rows can be added
 * or reordered freely, but a new accepted form needs its exact word order.
 */
#include "cli/allow_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

using namespace halvoran::cli;

namespace {

using Args = std::vector<std::string>;
using halvoran::testing::space_joined;

Args share_update(std::string target, std::string port) {
    return {"share",   "update", "web",           "--target", std::move(target), "--worker",
            "wk-home", "--port", std::move(port), "--access", "private",         "--json"};
}

// Builds the vector for adding or updating an ssh share with a chosen expiry. The verb is a
// parameter because the two verbs accept different forms: "1h" passes with both, while a disabled
// share passes with "add" and is refused with "update".
Args share_add(std::string expires, bool disabled = false, std::string verb = "add") {
    Args args{"share",           std::move(verb), "ssh",  "--target", "127.0.0.1:22", "--worker",
              "wk-home",         "--port",        "2223", "--access", "worker",       "--expires",
              std::move(expires)};
    // The flag has to stand between the expiry and `--json`, because order counts.
    // `share_add("persistent", true)` therefore ends in `--expires persistent --disabled --json`.
    if (disabled) args.emplace_back("--disabled");
    args.emplace_back("--json");
    return args;
}

// The arguments go in as upload, download and connections, in that order. The rows move one value
// at a time to its edge: speeds pass at 0 and 10000 and fail at 10001, connections pass at 1 and
// 256 and fail at 0 and 257. Values are text, so signs, spaces and empty strings can be tested as
// well.
Args share_limits(std::string upload, std::string download, std::string connections) {
    return {"share",
            "limits",
            "--upload-mbps",
            std::move(upload),
            "--download-mbps",
            std::move(download),
            "--max-connections",
            std::move(connections),
            "--json"};
}

// One row: the full vector without a program name, and whether the list must let it through.
struct Case {
    Args args;
    bool accepted;
};

// Every row of the list at least once, with the boundary values of each value class.
const std::vector<Case>& cases() {
    // Built on the first call and shared afterwards. Most limits come as a pair of rows, the
    // longest value accepted and one byte more refused. For e-mail the helper text counts too: 250
    // letters plus the 4 of "@a.b" make 254, which passes, and 251 make 255, which does not. The
    // tab, line feed, U+007F and U+0085 are refused while U+00A0 passes, so the two-byte
    // characters have to be judged as decoded characters and not byte by byte.
    static const std::vector<Case> table = {
        // fixed words, each row; case, order and count are exact
        {{"logout"}, true},
        {{"logout", "--json"}, false},
        {{"ssh", "setup"}, true},
        {{"ssh", "--json"}, true},
        {{"ssh", "terminal"}, false},
        {{"exit", "--json"}, true},
        {{"status", "--json"}, true},
        {{"status", "--local", "--json"}, true},
        {{"status", "--json", "--local"}, false},
        {{"portal", "--json"}, true},
        {{"portal", "resume"}, true},
        {{"doctor", "--json"}, true},
        {{"doctor", "--report", "--json"}, true},
        {{"doctor", "--enhanced", "--json"}, true},
        {{"routing", "--json"}, true},
        {{"devices", "--json"}, true},
        {{"connect", "--json"}, true},
        {{"Connect", "--json"}, false},
        {{"connect", "--json "}, false},
        {{"connect"}, false},
        {{"disconnect", "--json"}, true},
        {{"disconnect", "--json", "--desktop-action-not-after-unix-ms", "1"}, false},
        {{"autostart", "on"}, true},
        {{"autostart", "off"}, true},
        {{"autostart", "on", "--force"}, false},
        {{"autostart", "status", "--json"}, true},
        {{"shell-proxy", "--json"}, true},
        {{"shell-proxy", "on", "--json"}, true},
        {{"shell-proxy", "off", "--json"}, true},
        {{"remembered-account", "--json"}, true},
        {{"remembered-account", "forget"}, true},
        {{"delete-account", "--send-code"}, true},
        {{"desktop-cli-link", "status", "--json"}, true},
        {{"desktop-cli-link", "install"}, false},
        {{"desktop-service", "handoff", "--json"}, true},
        {{"desktop-service", "handoff", "--json", "--state", "/s"}, false},
        {{"share", "list", "--json"}, true},
        {{"share", "status", "--json"}, true},
        {{"network", "off", "--json"}, true},
        {{"network", "proxy", "--json"}, true},
        {{"network", "tun", "--json"}, true},
        {{"network", "tun"}, false},
        {{"worker", "home", "--open", "--json"}, true},
        {{"share", "pause", "--all", "--json"}, true},
        {{"share", "resume", "--all", "--json"}, true},
        {{"routing", "direct", "--wait", "45s", "--json"}, true},
        {{"routing", "smart", "--wait", "45s", "--json"}, true},
        {{"routing", "global", "--wait", "45s", "--json"}, true},
        {{"routing", "global", "--wait", "30s", "--json"}, false},
        {{"routing", "smart"}, false},
        {{}, false},
        {{""}, false},

        // NAME64: region and share names
        {{"exit", "--cancel", "--json"}, true},
        {{"exit", "us-east", "--json"}, true},
        {{"exit", "us_east_2", "--json"}, true},
        {{"exit", std::string(64, 'r'), "--json"}, true},
        {{"exit", std::string(65, 'r'), "--json"}, false},
        {{"exit", "-us", "--json"}, false},
        {{"exit", "us east", "--json"}, false},
        {{"exit", "us.east", "--json"}, false},
        {{"exit", "", "--json"}, false},
        {{"share", "pause", "web", "--json"}, true},
        {{"share", "resume", "web", "--json"}, true},
        {{"share", "remove", std::string(64, 'n'), "--json"}, true},
        {{"share", "remove", std::string(65, 'n'), "--json"}, false},

        // NAME128: device ids
        {{"devices", "revoke", "dev-2b81c0"}, true},
        {{"devices", "revoke", std::string(128, 'd')}, true},
        {{"devices", "revoke", std::string(129, 'd')}, false},
        {{"devices", "revoke", "-dev"}, false},
        {{"devices", "revoke", "dev/1"}, false},

        // TEXT128: device names
        {{"devices", "rename", "dev-1", "My laptop"}, true},
        {{"devices", "rename", "dev-1", "Study desktop \xF0\x9F\x92\xBB"}, true},
        {{"devices", "rename", "dev-1", std::string(128, 'n')}, true},
        {{"devices", "rename", "dev-1", std::string(129, 'n')}, false},
        {{"devices", "rename", "dev-1", std::string(42, '\xE4') + "x"}, false},  // not UTF-8
        {{"devices", "rename", "dev-1", "tab\tname"}, false},
        {{"devices", "rename", "dev-1", "line\nfeed"}, false},
        {{"devices", "rename", "dev-1", "del\x7F"}, false},
        {{"devices", "rename", "dev-1", "c1\xC2\x85"}, false},     // U+0085
        {{"devices", "rename", "dev-1", "nbsp\xC2\xA0ok"}, true},  // U+00A0
        {{"devices", "rename", "dev-1", "-leading"}, false},
        {{"devices", "rename", "dev-1", "x-inner-dash"}, true},
        {{"devices", "rename", "dev-1", ""}, false},

        // EMAIL and CODE6
        {{"login", "--email", "me@halvoran.test", "--send-code", "--json"}, true},
        {{"login", "--email", "me.halvoran.test", "--send-code", "--json"}, false},
        {{"login", "--email", std::string(250, 'm') + "@a.b", "--send-code", "--json"}, true},
        {{"login", "--email", std::string(251, 'm') + "@a.b", "--send-code", "--json"}, false},
        {{"login", "--email", "me@halvoran.test", "--code", "012345", "--json"}, true},
        {{"login", "--email", "me@halvoran.test", "--code", "01234", "--json"}, false},
        {{"delete-account", "--confirm", "DELETE", "--code", "123456"}, true},
        {{"delete-account", "--confirm", "DELETE", "--code", "12345"}, false},
        {{"delete-account", "--confirm", "DELETE", "--code", "12345a"}, false},
        {{"delete-account", "--confirm", "DELETE", "--code", "1234567"}, false},
        {{"delete-account", "--confirm", "delete", "--code", "123456"}, false},

        // TEXT255, TEXT1024 and INDEX: routing tests and rules
        {{"routing", "test", "api.example.com", "--wait", "45s", "--json"}, true},
        {{"routing", "test", std::string(255, 't'), "--wait", "45s", "--json"}, true},
        {{"routing", "test", std::string(256, 't'), "--wait", "45s", "--json"}, false},
        {{"routing", "rule", "add", "DOMAIN-SUFFIX,example.com,Proxy", "--wait", "45s"}, true},
        {{"routing", "rule", "add", std::string(1024, 'r'), "--wait", "45s"}, true},
        {{"routing", "rule", "add", std::string(1025, 'r'), "--wait", "45s"}, false},
        {{"routing", "rule", "add", "-x", "--wait", "45s"}, false},
        {{"routing", "rule", "rm", "0", "--wait", "45s"}, true},
        {{"routing", "rule", "rm", "4294967295", "--wait", "45s"}, true},
        {{"routing", "rule", "rm", "42949672950", "--wait", "45s"}, false},
        {{"routing", "rule", "rm", "+1", "--wait", "45s"}, false},
        {{"routing", "rule", "rm", "", "--wait", "45s"}, false},

        // MBPS and CONNECTIONS
        {share_limits("0", "10000", "1"), true},
        {share_limits("+10", "10", "256"), true},
        {share_limits("10001", "10", "32"), false},
        {share_limits("10", "10", "0"), false},
        {share_limits("10", "10", "257"), false},
        {share_limits("4294967296", "10", "32"), false},  // overflows before the range check
        {share_limits("-1", "10", "32"), false},
        {share_limits("++1", "10", "32"), false},
        {share_limits("+", "10", "32"), false},
        {share_limits(" 1", "10", "32"), false},
        {share_limits("", "10", "32"), false},

        // TARGET and PORT in the share editor's vectors
        {share_update("127.0.0.1:8080", "1024"), true},
        {share_update("10.1.2.3:22", "65535"), true},
        {share_update("172.31.0.1:80", "+2222"), true},
        {share_update("192.168.1.5:3000", "3000"), true},
        {share_update("172.32.0.1:80", "3000"), false},
        {share_update("8.8.8.8:53", "3000"), false},
        {share_update("10.0.0.1:22", "1023"), false},
        {share_update("10.0.0.1:22", "65536"), false},

        // the expiry and draft forms
        {share_add("1h"), true},
        {share_add("session"), true},
        {share_add("persistent", true), true},
        {share_add("keep", false, "update"), false},
        {share_add("1h", false, "update"), true},
        {share_add("1h", true, "update"), false},
        {share_add("forever"), false},
    };
    // A reference to the static table, valid until the program ends, so callers may loop over it
    // without a copy.
    return table;
}

TEST(CliAllowList, AcceptsExactlyTheListedVectors) {
    // Uses EXPECT, so one wrong row does not hide the others. The whole vector is printed in
    // brackets, which makes a trailing space such as the one in "--json " visible.
    for (const auto& c : cases()) {
        auto result = check_cli_allow_list(c.args);
        EXPECT_EQ(result.has_value(), c.accepted) << "[" << space_joined(c.args) << "]";
    }
}

TEST(CliAllowList, RefusalNamesTheVectorAsSent) {
    // The table lists this same vector as refused. That matters here, because `error()` is defined
    // only for a result that holds no value.
    Args keep = share_add("keep", false, "update");
    EXPECT_EQ(check_cli_allow_list(keep).error(),
              "renderer is not allowed to run `" + space_joined(keep) + "`");
    // An empty vector is refused like any other, and the message then has nothing between its
    // backquotes.
    EXPECT_EQ(check_cli_allow_list({}).error(), "renderer is not allowed to run ``");
    EXPECT_EQ(check_cli_allow_list({"rm", "-rf", "/"}).error(),
              "renderer is not allowed to run `rm -rf /`");
}

// Tests the address and port rule on its own, without a surrounding `share` vector whose other
// words could cause the refusal.
TEST(CliAllowList, LocalShareTargets) {
    struct Target {
        const char* text;
        bool accepted;
    };
    // Both edges of the 172 block are covered: 172.16 and 172.31 pass, 172.15 and 172.32 fail.
    // Leading zeros are accepted in the port, where "0080" is 80, but refused in the address,
    // where "010" and "01" fail. A plus sign is refused here, although the separate `--port`
    // argument accepts "+2222", so the two ports must not be parsed by the same rule.
    const Target targets[] = {
        {"127.0.0.1:8080", true},  {"10.1.2.3:22", true},      {"172.16.0.1:80", true},
        {"172.31.0.1:80", true},   {"192.168.1.5:3000", true}, {"10.0.0.1:65535", true},
        {"10.0.0.1:0080", true},   {"172.15.0.1:80", false},   {"172.32.0.1:80", false},
        {"192.169.0.1:80", false}, {"8.8.8.8:53", false},      {"10.0.0.1:0", false},
        {"10.0.0.1:65536", false}, {"010.0.0.1:80", false},    {"10.0.0.01:80", false},
        {"10.0.0.256:80", false},  {"10.0.0.1", false},        {"10.0.0:80", false},
        {"10.0.0.1.1:80", false},  {"localhost:80", false},    {"10.0.0.1:+80", false},
        {"10.0.0.1:", false},      {"[::1]:80", false},        {" 10.0.0.1:80", false},
    };
    for (const auto& t : targets) EXPECT_EQ(is_local_share_target(t.text), t.accepted) << t.text;
}

// Covers the number parser at its limits. The maximum is inclusive: 65535 passes with a maximum of
// 65535, and 65536 does not.
TEST(CliAllowList, StandardUnsignedParse) {
    // An absent `value` means the text must be refused, which keeps a refusal apart from the valid
    // result 0.
    struct Number {
        const char* text;
        uint64_t max;
        std::optional<uint64_t> value;
    };
    // "065535" is accepted, so the length of the text cannot stand in for the range check. "-0" is
    // refused although its value would be zero. The last row is one above the largest 64-bit
    // value: unchecked arithmetic would wrap it to 0, which is within the maximum, so the overflow
    // must be noticed while the digits are added up.
    const Number numbers[] = {
        {"0", 65535, 0},
        {"+7", 65535, 7},
        {"65535", 65535, 65535},
        {"065535", 65535, 65535},
        {"65536", 65535, {}},
        {"", 65535, {}},
        {"+", 65535, {}},
        {"-0", 65535, {}},
        {"1 ", 65535, {}},
        {"18446744073709551615", UINT64_MAX, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, {}},
    };
    for (const auto& n : numbers) {
        // Set afresh for each row so that no result carries over from the one before. On a refusal
        // the content of `value` is not checked, and callers should not rely on it.
        uint64_t value = 0;
        bool ok = parse_unsigned(n.text, n.max, value);
        EXPECT_EQ(ok, n.value.has_value()) << n.text;
        // The EXPECT above reports a mismatch but does not stop, so both sides are tested again
        // here. Without this, a text accepted by mistake would lead to reading an empty optional.
        if (ok && n.value) {
            EXPECT_EQ(value, *n.value) << n.text;
        }
    }
}

}  // namespace
