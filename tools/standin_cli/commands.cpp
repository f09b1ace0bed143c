// The commands of the stand-in: each reads and changes the simulated state and answers with the
// record the web UI reads (with "--json") or a short text (without it).
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "standin.h"

namespace standin {

namespace {

// The one Worker of the simulated account. share_command accepts no other id, and worker_list and
// share_record report this one, so all three have to use the same constant.
constexpr std::string_view WORKER_ID = "wk-home";
constexpr std::string_view WORKER_NAME = "home-worker";
constexpr std::string_view WORKER_IP = "100.96.0.1";
constexpr std::string_view DEVICE_IP = "100.96.0.7";
constexpr std::string_view PORTAL_URL = "http://captive.halvoran.test/login";
// How long a region switch appears to take. region_record works the whole transition out from the
// time since it began: preparing below 1250 ms, verifying from there, finished at 2500 ms.
constexpr int64_t REGION_SWITCH_MS = 2500;

using Args = std::vector<std::string>;

// Sets only the failure and leaves the rest of the reply as it was made. Code 1 is for a command
// that was understood but refused; callers pass 2 together with the reason "usage" when the words
// themselves have the wrong form.
Reply fail(std::string message, std::string reason, std::string hint = "", int code = 1) {
    Reply reply;
    reply.failure = Failure{std::move(message), std::move(reason), std::move(hint), code};
    return reply;
}

// The record name becomes part of the schema: "share" gives halvoran.cli.share/v1. Commands that
// have no short text leave the last parameter empty.
Reply answer(std::string_view record, Json data, std::string text = {}) {
    Reply reply;
    reply.schema = fmt::format("halvoran.cli.{}/v1", record);
    reply.data = std::move(data);
    reply.text = std::move(text);
    return reply;
}

Reply not_signed_in() {
    return fail("you are not signed in", "not-signed-in", "sign in with halvoran login first");
}

Reply needs_elevation(std::string_view what) {
    return fail(fmt::format("{} needs administrator access", what), "elevation-required",
                "run it again as an administrator");
}

// True only when the whole vector matches, order and length included, so {"connect"} does not
// match "connect --json". Comparing the sizes first also keeps the index within args in the loop
// below.
bool is(const Args& args, std::initializer_list<std::string_view> words) {
    if (args.size() != words.size()) return false;
    size_t i = 0;
    for (auto word : words)
        if (args[i++] != word) return false;
    return true;
}

// Formats seconds since 1970 as UTC. tm_year counts from 1900 and tm_mon from 0, which is why both
// are adjusted: 0 gives 1970-01-01T00:00:00Z. The caller-owned tm keeps the result out of a shared
// static buffer.
std::string iso_time(int64_t unix_secs) {
    std::time_t t = static_cast<std::time_t>(unix_secs);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// No event ends the connecting phase; each read compares the clock with the stored start. With a
// start at 10000 and a delay of 3000, a read at 12999 still says connecting and one at 13000 does
// not. The connected flag is tested first, so the start time of a stopped connection is not looked
// at.
bool connecting(const Json& state) {
    return state["connected"].get<bool>() &&
           now_unix_ms() - state["connect_started_ms"].get<int64_t>() <
               state["connect_delay_ms"].get<int64_t>();
}

// A change of traffic, routing or rules. Changes that do not come from the desktop app are
// announced to it as changes "from the command line".
void record_profile_change(Store& store, const Run& run, std::string_view kind) {
    Json& state = store.state();
    // The new number goes into both the counter and the change record, so a reader can match them:
    // after revision 7, both say 8.
    int64_t revision = state["profile_revision"].get<int64_t>() + 1;
    state["profile_revision"] = revision;
    state["last_profile_change"] = Json{
        {"source", run.from_desktop ? "desktop" : "cli"},
        {"revision", revision},
        {"operation_id", "op-" + random_hex(6)},
        {"changed_at_unix_ms", now_unix_ms()},
        {"kind", kind},
    };
    // This also covers the change the caller made just before: the routing, rule and network
    // commands write their value into the state, call this function and do not call changed()
    // themselves.
    store.changed();
}

// Records what the user wants as well as what is running. The two differ when the connection
// already has the wanted value: the intent and its time are written anew, but the start time
// stays, so a second connect does not begin another connecting phase. The status writer is started
// or stopped only on a real change, after the new state has been stored.
void set_connected(Store& store, bool connected) {
    Json& state = store.state();
    state["intent_connected"] = connected;
    state["intent_since_unix"] = now_unix_secs();
    if (state["connected"].get<bool>() == connected) {
        store.changed();
        return;
    }
    state["connected"] = connected;
    state["connect_started_ms"] = connected ? now_unix_ms() : 0;
    store.changed();
    if (connected) {
        start_status_writer(store);
    } else {
        stop_status_writer(store);
    }
}

// ---- status ---------------------------------------------------------------------------------

Json worker_list() {
    return Json::array({Json{
        {"id", WORKER_ID}, {"name", WORKER_NAME}, {"state", "ready"}, {"overlay_ip", WORKER_IP}}});
}

}  // namespace

// Builds the record from the stored state and the clock at each call. Most fields follow from
// three nested flags: starting implies connected, and connected implies logged in. A signed-out
// install therefore reads as disconnected and stopped, without an overlay address, whatever the
// stored connected flag says. While starting, the tunnel already counts as running but has no peer
// and no handshake age yet.
Json status_record(Store& store, const Run& run, bool local) {
    Json& state = store.state();
    bool logged_in = state["logged_in"].get<bool>();
    bool connected = logged_in && state["connected"].get<bool>();
    bool starting = connected && connecting(state);
    std::string network = state["network"];
    Json data{
        {"logged_in", logged_in},
        {"account", logged_in ? state["account"] : Json("")},
        {"device_id", logged_in ? state["device_id"] : Json("")},
        {"version", VERSION},
        {"state_dir", store.dir().string()},
        {"network_access", state["network_access"]},
        {"captive_portal_available", state["network_access"] == "captive"},
        {"connection_state", !connected ? "disconnected"
                             : starting ? "connecting"
                                        : "connected"},
        {"connection_reason", ""},
        {"tunnel_running", connected},
        {"tunnel_starting", starting},
        {"tunnel_version", connected ? Json(VERSION) : Json("")},
        {"peers", connected && !starting ? 1 : 0},
        {"last_handshake_age_seconds", connected && !starting ? 4 : 0},
        {"lifecycle_state", !connected ? "stopped"
                            : starting ? "starting"
                                       : "running"},
        {"last_start_error", ""},
        {"intent_since_unix", state["intent_since_unix"]},
        {"conditions", Json::array()},
        {"capture_degraded", false},
        {"egress_health", "ok"},
        {"overlay_ip", connected ? std::string(DEVICE_IP) : ""},
        {"network", network},
        {"proxy_address", network == "proxy" ? "127.0.0.1:7890" : ""},
        {"routing", state["routing"]},
        {"smart_policy", "smart-standard-v1"},
        {"rules", state["rules"].size()},
        {"profile_revision", state["profile_revision"]},
        {"session_expired", false},
        {"compatibility_error", nullptr},
        {"last_capture_error", ""},
    };
    // The optional keys are added after the fixed ones, so that a key without a value is left out
    // instead of being sent as null.
    if (starting) data["start_phase"] = "bringing-up-tunnel";
    // Signing out and deleting the account set the intent to null, which drops the key here. That
    // keeps "no intent" apart from false, the wish to stay disconnected.
    if (!state["intent_connected"].is_null()) data["intent_connected"] = state["intent_connected"];
    if (!state["last_profile_change"].is_null())
        data["last_profile_change"] = state["last_profile_change"];
    // The local form has neither worker key. The full form has both, with an empty list when
    // signed out, so an absent list and an empty one mean different things.
    if (!local) {
        data["workers"] = logged_in ? worker_list() : Json::array();
        data["workers_unavailable"] = false;
    }
    // Another install running the tunnel or its start at boot, when the state names one (tests
    // write "tunnel_owner" or "boot_owner" into the state file).
    for (const char* key : {"tunnel_owner", "boot_owner"})
        if (state.contains(key) && state[key].is_string()) data[key] = state[key];
    (void)run;
    return data;
}

namespace {

// ---- region ---------------------------------------------------------------------------------

const std::vector<std::string> ALLOWED_REGIONS{"worker", "us", "hk"};

// Derives a region switch from its start time, without a timer that completes it. With a start at
// 10000, a read at 11000 gives the previous region, connecting and preparing; a read at 11500
// gives verifying; from 12500 on, the desired region is the actual one, and the phase is idle. A
// start of 0 means that no switch is under way.
Json region_record(Store& store) {
    Json& region = store.state()["region"];
    std::string desired = region["desired"];
    int64_t started = region["switch_started_ms"].get<int64_t>();
    int64_t elapsed = now_unix_ms() - started;
    bool switching = started > 0 && elapsed < REGION_SWITCH_MS;
    std::string actual = switching ? std::string(region["previous"]) : desired;
    return Json{
        {"desired", desired},
        {"actual", actual},
        {"status", switching ? "connecting" : "ready"},
        {"transition_phase", !switching                       ? "idle"
                             : elapsed < REGION_SWITCH_MS / 2 ? "preparing"
                                                              : "verifying"},
        {"transition_message", ""},
        {"message", ""},
        {"allowed_regions", ALLOWED_REGIONS},
    };
}

Reply exit_command(Store& store, const Args& args) {
    Json& state = store.state();
    if (!state["logged_in"].get<bool>()) return not_signed_in();
    if (args.size() < 2) return fail("unknown exit command", "usage", "", 2);
    Json& region = state["region"];
    // Both forms with flags have to be matched before args[1] is read as a region name below, or
    // "--json" and "--cancel" would be refused as unknown regions.
    if (is(args, {"exit", "--json"})) return answer("exit", region_record(store));
    if (is(args, {"exit", "--cancel", "--json"})) {
        auto current = region_record(store);
        // Cancelling counts only while the switch is running; after 2500 ms the phase is idle, and
        // the new region stays. Setting the start to 0 makes region_record report the earlier
        // region as ready at once, with no switch back.
        if (current["transition_phase"] != "idle") {
            region["desired"] = region["previous"];
            region["switch_started_ms"] = 0;
            store.changed();
        }
        return answer("exit", region_record(store));
    }
    const std::string& wanted = args[1];
    if (std::find(ALLOWED_REGIONS.begin(), ALLOWED_REGIONS.end(), wanted) == ALLOWED_REGIONS.end())
        return fail(fmt::format("the region {} is not available for this account", wanted),
                    "region-not-allowed", "choose one of: worker, us, hk");
    auto current = region_record(store);
    // Asking again for the region that is already desired leaves the start time alone, so a
    // repeated request does not prolong a running switch.
    if (current["desired"] != wanted) {
        // Keeps the region really in use, not the one last asked for. On the way from worker to
        // us, a request for hk after 1000 ms stores worker here, because that is still the actual
        // region. The value comes from the record made before these writes.
        region["previous"] = current["actual"];
        region["desired"] = wanted;
        region["switch_started_ms"] = now_unix_ms();
        store.changed();
    }
    return answer("exit", region_record(store));
}

// ---- routing --------------------------------------------------------------------------------

Json routing_record(Store& store) {
    Json rules = Json::array();
    // Numbers start at 1 and follow the stored order. "routing rule rm" takes the same numbers and
    // routing_test reports them as rule_index, so the three must count alike. Removing rule 1
    // turns the former rule 2 into rule 1.
    int index = 1;
    for (const auto& rule : store.state()["rules"])
        rules.push_back(
            Json{{"index", index++}, {"match", rule["match"]}, {"action", rule["action"]}});
    return Json{{"apply_state", "applied"}, {"mode", store.state()["routing"]}, {"rules", rules}};
}

std::optional<uint32_t> parse_ipv4(std::string_view text) {
    in_addr address{};
    // inet_pton reads up to a terminating NUL, which a string_view does not guarantee, hence the
    // copy.
    std::string copy(text);
    if (::inet_pton(AF_INET, copy.c_str(), &address) != 1) return std::nullopt;
    return ntohl(address.s_addr);
}

bool in_cidr(std::string_view destination, std::string_view cidr) {
    // Without a slash, find returns npos, so the substr takes the whole text and the prefix length
    // becomes 32: a bare address matches only itself.
    auto slash = cidr.find('/');
    auto network = parse_ipv4(cidr.substr(0, slash));
    auto host = parse_ipv4(destination);
    // A host name does not parse as an address, so an IP-CIDR rule does not match it; names are
    // not resolved here.
    if (!network || !host) return false;
    int bits = slash == std::string_view::npos
                   ? 32
                   : std::atoi(std::string(cidr.substr(slash + 1)).c_str());
    // A prefix of 0 covers every address. It has to leave here because the mask below would shift
    // a 32-bit value by 32, which C++ leaves undefined.
    if (bits <= 0) return true;
    uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - bits)) - 1);
    return (*network & mask) == (*host & mask);
}

// Takes a match as stored, "KIND,VALUE", and splits it at the first comma. Kinds, names and
// keywords are compared as written, upper and lower case included. A match without a comma, or
// with a kind not listed here, matches nothing.
bool rule_matches(std::string_view match, std::string_view destination) {
    auto comma = match.find(',');
    if (comma == std::string_view::npos) return false;
    auto kind = match.substr(0, comma);
    auto value = match.substr(comma + 1);
    if (kind == "DOMAIN") return destination == value;
    if (kind == "DOMAIN-SUFFIX")
        return destination == value ||
               (destination.size() > value.size() && destination.ends_with(value) &&
                destination[destination.size() - value.size() - 1] == '.');
    if (kind == "DOMAIN-KEYWORD") return destination.find(value) != std::string_view::npos;
    if (kind == "IP-CIDR") return in_cidr(destination, value);
    return false;
}

// Reads one rule line: "TYPE,VALUE[,POLICY]" as pasted from Clash or Surge, or a bare domain,
// address or CIDR.
std::optional<Json> parse_rule_line(std::string_view line) {
    // A space or tab anywhere refuses the line, also after a comma, as in "DOMAIN, example.com".
    // Nothing is trimmed here.
    if (line.empty() || line.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
    std::vector<std::string> fields;
    size_t start = 0;
    // Splits at each comma and keeps empty fields: "a,,b" gives a, an empty field and b. The last
    // field is taken with npos as its length, which substr cuts to the end of the line.
    while (true) {
        auto comma = line.find(',', start);
        fields.emplace_back(
            line.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    // Catches doubled, leading and trailing commas. "DOMAIN,example.com," has an empty third field
    // and is refused instead of passing as a rule without a policy.
    for (const auto& field : fields)
        if (field.empty()) return std::nullopt;
    // The action when the line names no policy, and also when its policy is neither DIRECT nor
    // REJECT, such as the name of a proxy group.
    std::string action = "worker";
    std::string match;
    if (fields.size() == 1) {
        bool address = line.find('/') != std::string_view::npos || parse_ipv4(line).has_value();
        match = (address ? "IP-CIDR," : "DOMAIN-SUFFIX,") + fields[0];
    } else {
        // Keep this list in step with rule_matches: a kind added only here would be accepted and
        // stored, yet match no destination.
        static const std::vector<std::string> KINDS{"DOMAIN", "DOMAIN-SUFFIX", "DOMAIN-KEYWORD",
                                                    "IP-CIDR"};
        if (std::find(KINDS.begin(), KINDS.end(), fields[0]) == KINDS.end() || fields.size() > 3)
            return std::nullopt;
        match = fields[0] + "," + fields[1];
        if (fields.size() == 3) {
            if (fields[2] == "DIRECT") action = "direct";
            if (fields[2] == "REJECT") action = "block";
        }
    }
    return Json{{"match", match}, {"action", action}};
}

// Tells which way a destination would take, without sending anything. The user's rules are asked
// first, then the private networks, then the routing mode, and the first that applies decides. The
// runtime field says separately whether the tunnel is in a condition to apply that answer. The
// state is not changed.
Reply routing_test(Store& store, const std::string& destination) {
    Json& state = store.state();
    Json result{{"matched_by", ""}, {"action", ""}};
    int index = 1;
    bool matched = false;
    for (const auto& rule : state["rules"]) {
        if (rule_matches(rule["match"].get<std::string>(), destination)) {
            result = Json{{"matched_by", "user-rule"},
                          {"rule_index", index},
                          {"match", rule["match"]},
                          {"action", rule["action"]}};
            matched = true;
            break;
        }
        ++index;
    }
    if (!matched) {
        auto address = parse_ipv4(destination);
        bool private_address =
            address &&
            (in_cidr(destination, "10.0.0.0/8") || in_cidr(destination, "172.16.0.0/12") ||
             in_cidr(destination, "192.168.0.0/16") || in_cidr(destination, "127.0.0.0/8"));
        std::string mode = state["routing"];
        if (private_address) {
            result = Json{{"matched_by", "private-network"}, {"action", "direct"}};
        } else if (mode == "global") {
            result = Json{{"matched_by", "global-mode"}, {"action", "worker"}};
        } else if (mode == "direct") {
            result = Json{{"matched_by", "direct-mode"}, {"action", "direct"}};
        } else {
            // The mode that is neither global nor direct decides by the ending of the name:
            // example.cn and printer.local go direct, example.com goes to the worker.
            bool local = destination.ends_with(".cn") || destination.ends_with(".local");
            result = Json{{"matched_by", "smart-policy"}, {"action", local ? "direct" : "worker"}};
        }
    }
    // The first condition that holds is reported. A disconnected tunnel outranks a captive
    // network, and that outranks device traffic being off, so a connected device with both of the
    // latter reads captive-sign-in.
    std::string runtime = !state["connected"].get<bool>()        ? "not-running"
                          : state["network_access"] == "captive" ? "captive-sign-in"
                          : state["network"] == "off"            ? "manual-proxy"
                                                                 : "running";
    result["runtime"] = runtime;
    if (matched) result["reason"] = "matched your custom rule";
    result["smart_policy"] = "smart-standard-v1";
    result["smart_policy_revision"] = 3;
    return answer("routing-test", result);
}

Reply routing_command(Store& store, const Run& run) {
    const Args& args = run.args;
    Json& state = store.state();
    // Listing is answered before the sign-in check, so the rules and the mode can be read while
    // signed out; the commands below cannot be used then.
    if (is(args, {"routing", "--json"})) return answer("routing", routing_record(store));
    if (!state["logged_in"].get<bool>()) return not_signed_in();
    if (args.size() == 5 && args[0] == "routing" && args[2] == "--wait") {
        // Setting the mode that is already in force leaves the revision and the last change as
        // they are, yet still answers with the record.
        if (state["routing"] != args[1]) {
            state["routing"] = args[1];
            record_profile_change(store, run, "routing");
        }
        return answer("routing", routing_record(store));
    }
    if (args.size() >= 3 && args[1] == "test") return routing_test(store, args[2]);
    if (args.size() >= 4 && args[1] == "rule" && args[2] == "rm") {
        // atol gives 0 for text that does not start with a number, and the range check then
        // refuses it like any number outside the list.
        long index = std::atol(args[3].c_str());
        Json& rules = state["rules"];
        // Testing for less than 1 first means that the cast to size_t does not see a negative
        // number.
        if (index < 1 || static_cast<size_t>(index) > rules.size())
            return fail(fmt::format("there is no rule {}", args[3]), "rule-not-found",
                        "list the rules with halvoran routing");
        // The numbers shown start at 1 and the array at 0, so rule 1 is the element at begin().
        rules.erase(rules.begin() + (index - 1));
        record_profile_change(store, run, "rules");
        return answer("routing", routing_record(store), fmt::format("Removed rule {}.\n", index));
    }
    if (args.size() >= 4 && args[1] == "rule" && args[2] == "add") {
        auto rule = parse_rule_line(args[3]);
        if (!rule)
            return fail(fmt::format("cannot read the rule line: {}", args[3]), "invalid-rule",
                        "write TYPE,VALUE,POLICY or a domain, address or CIDR");
        // Only the match is compared, so the same match with another action is refused too. As the
        // first match wins, a second such rule would not be reached. To change an action, the rule
        // has to be removed and added again.
        for (const auto& existing : state["rules"])
            if (existing["match"] == (*rule)["match"])
                return fail(
                    fmt::format("the rule {} exists already", (*rule)["match"].get<std::string>()),
                    "rule-exists");
        state["rules"].push_back(*rule);
        record_profile_change(store, run, "rules");
        return answer("routing", routing_record(store),
                      fmt::format("Added rule {}.\n", (*rule)["match"].get<std::string>()));
    }
    return fail("unknown routing command", "usage", "", 2);
}

// ---- devices --------------------------------------------------------------------------------

Json devices_record(Store& store) {
    Json devices = Json::array();
    for (const auto& device : store.state()["devices"]) {
        Json entry{{"id", device["id"]}, {"name", device["name"]}};
        if (device.contains("overlayIp")) entry["overlayIp"] = device["overlayIp"];
        // The state holds an age, not a time. A device stored with 120 reads as last seen two
        // minutes ago at any moment, however old the state is. A negative age gives a time of 0.
        int64_t ago = device["last_seen_ago_secs"].get<int64_t>();
        entry["lastSeenUnix"] = ago < 0 ? 0 : now_unix_secs() - ago;
        devices.push_back(entry);
    }
    return Json{{"devices", devices}};
}

Reply devices_command(Store& store, const Args& args) {
    Json& state = store.state();
    if (!state["logged_in"].get<bool>()) return not_signed_in();
    if (is(args, {"devices", "--json"})) return answer("devices", devices_record(store));
    // Only the two changes the desktop sends: anything else must not remove a device.
    if (args.size() < 3 || (args[1] != "rename" && args[1] != "revoke") ||
        (args[1] == "rename" && args.size() != 4) || (args[1] == "revoke" && args.size() != 3))
        return fail("unknown devices command", "usage", "", 2);
    Json& devices = state["devices"];
    // Devices are looked up by id; the name can be changed and is not used to find one.
    auto found = std::find_if(devices.begin(), devices.end(),
                              [&](const Json& d) { return d["id"] == args[2]; });
    if (found == devices.end())
        return fail(fmt::format("no device {} on this account", args[2]), "device-not-found");
    if (args[1] == "rename") {
        (*found)["name"] = args[3];
        store.changed();
        return answer("devices", devices_record(store), fmt::format("Renamed {}.\n", args[2]));
    }
    // Compared with this install's own id before anything is erased, so a refused removal leaves
    // the list untouched. Renaming this device is allowed, as that branch has already returned.
    if ((*found)["id"] == state["device_id"])
        return fail("this device cannot remove itself", "cannot-revoke-self",
                    "remove it from another device or the web console");
    devices.erase(found);
    store.changed();
    return answer("devices", devices_record(store), fmt::format("Removed {}.\n", args[2]));
}

// ---- port publishing ------------------------------------------------------------------------

Json share_record(Store& store) {
    // Works out the state of every service from stored flags, the clock and the connection, so
    // expiry or a lost connection shows at the next read without any write to the services.
    Json& state = store.state();
    Json& share = state["share"];
    bool logged_in = state["logged_in"].get<bool>();
    bool connected = state["connected"].get<bool>();
    Json services = Json::array();
    // Read once for the whole record, so that all services are judged against the same moment.
    int64_t now = now_unix_secs();
    for (const auto& service : share["services"]) {
        bool enabled = service["enabled"].get<bool>();
        // 0, also used when the key is absent, stands for no deadline and gives an empty
        // expires_at in the entry.
        int64_t expires = service.value("expires_at_unix", int64_t{0});
        std::string expiry = service["expiry"];
        int port = service["port"].get<int>();
        std::string state_name;
        std::string reason;
        std::string reason_code;
        // The order of these branches ranks the states. A passed deadline comes first, so a
        // service that is both disabled and past its deadline reads expired; then come its own
        // switch, the pause of all services, the port, and last the connection. Only a service
        // that passes them all is published.
        if (expiry == "deadline" && expires > 0 && expires <= now) {
            state_name = "expired";
        } else if (!enabled) {
            // A disabled service is paused if it has been published before and a draft otherwise.
            // One added with "--disabled" stays a draft until it is resumed, and a later pause
            // then reads paused.
            state_name = service.value("ever_published", false) ? "paused" : "draft";
        } else if (share["all_paused"].get<bool>()) {
            state_name = "paused";
        } else if (port == 8080) {
            // This port takes the error path whether or not the device is connected, but only for
            // a service that is enabled and not paused.
            state_name = "error";
            reason = "port 8080 is already used on the Worker";
            reason_code = "port_unavailable";
        } else if (!connected) {
            state_name = "pending";
            reason = "waiting for this device to connect";
        } else {
            state_name = "published";
        }
        // Readiness, connections and traffic all hang on this flag. The worker_private address
        // also needs private access to be ready; both addresses are filled in either way.
        bool published = state_name == "published";
        // The traffic grows with the time since publishing: ten seconds after published_at_unix,
        // the entry shows 12000 bytes up and 54000 bytes down. A service without that time counts
        // from now and shows 0.
        int64_t since = service.value("published_at_unix", now);
        Json entry{
            {"name", service["name"]},
            {"state", state_name},
            {"enabled", enabled},
            {"target", service["target"]},
            {"port", port},
            {"worker_id", service["worker_id"]},
            {"access", service["access"]},
            {"expiry", expiry},
            {"expires_at", expires > 0 ? Json(iso_time(expires)) : Json("")},
            {"duration", expiry == "deadline" ? "1h" : ""},
            {"reason", reason},
            {"reason_code", reason_code},
            {"worker_private", Json{{"ready", published && service["access"] == "private"},
                                    {"address", fmt::format("{}:{}", WORKER_IP, port)}}},
            {"worker_local",
             Json{{"ready", published}, {"address", fmt::format("127.0.0.1:{}", port)}}},
            {"connections", published ? 1 : 0},
            {"upload_bytes", published ? (now - since) * 1200 : 0},
            {"download_bytes", published ? (now - since) * 5400 : 0},
        };
        services.push_back(entry);
    }
    // The services stay listed when signed out; supported, reason and the empty worker list tell
    // the reader that nothing can be published then.
    return Json{
        {"supported", logged_in},
        {"reason", logged_in ? "" : "Sign in to publish ports."},
        {"config", Json{{"all_paused", share["all_paused"]},
                        {"upload_mbps", share["upload_mbps"]},
                        {"download_mbps", share["download_mbps"]},
                        {"max_connections", share["max_connections"]}}},
        {"authority",
         Json{{"workers", logged_in ? Json::array({Json{{"id", WORKER_ID}, {"name", WORKER_NAME}}})
                                    : Json::array()}}},
        {"services", services},
    };
}

// The value after `flag` in a share vector, or empty.
std::string option(const Args& args, std::string_view flag) {
    // Adding 1 to i, rather than taking 1 from size(), keeps an empty vector from wrapping around.
    // A flag in last place has no value after it and gives the empty result.
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == flag) return args[i + 1];
    return {};
}

Reply share_command(Store& store, const Args& args) {
    Json& state = store.state();
    Json& share = state["share"];
    Json& services = share["services"];
    // args[2] is read below, either as a flag or as the name of a service, so three words are the
    // least this command can work with.
    if (args.size() < 3) return fail("unknown share command", "usage", "", 2);
    const std::string& verb = args[1];
    // Reading comes before the sign-in check, so the saved services can be seen while signed out.
    if (verb == "status" || verb == "list") return answer("share", share_record(store));
    if (!state["logged_in"].get<bool>()) return not_signed_in();

    // Touches only the flag for all services and leaves each one's own enabled flag alone, so
    // "resume --all" does not bring back a service that was paused by name. It comes before the
    // lookup, which would take "--all" for a name.
    if ((verb == "pause" || verb == "resume") && args[2] == "--all") {
        share["all_paused"] = verb == "pause";
        store.changed();
        return answer("share", share_record(store));
    }
    // Here args[2] is a flag and not a name, so the limits have to be handled before the lookup
    // below.
    if (verb == "limits") {
        share["upload_mbps"] = std::stoi(option(args, "--upload-mbps"));
        share["download_mbps"] = std::stoi(option(args, "--download-mbps"));
        share["max_connections"] = std::stoi(option(args, "--max-connections"));
        store.changed();
        return answer("share", share_record(store));
    }

    const std::string& name = args[2];
    auto found = std::find_if(services.begin(), services.end(),
                              [&](const Json& s) { return s["name"] == name; });
    if (verb == "pause" || verb == "resume" || verb == "remove") {
        if (found == services.end())
            return fail(fmt::format("no published port named {}", name), "share-not-found");
        if (verb == "remove") {
            services.erase(found);
        } else {
            (*found)["enabled"] = verb == "resume";
            // Resuming also restarts the time from which the traffic is counted, so the byte
            // counts begin again at 0. Pausing leaves both the time and ever_published as they
            // are.
            if (verb == "resume") {
                (*found)["ever_published"] = true;
                (*found)["published_at_unix"] = now_unix_secs();
            }
        }
        store.changed();
        return answer("share", share_record(store));
    }

    // add or update
    bool adding = verb == "add";
    if (adding && found != services.end())
        return fail(fmt::format("a port named {} exists already", name), "share-exists",
                    "choose another name or edit the existing port");
    if (!adding && found == services.end())
        return fail(fmt::format("no published port named {}", name), "share-not-found");
    std::string worker = option(args, "--worker");
    if (worker != WORKER_ID)
        return fail(fmt::format("no Worker {} on this account", worker), "worker-not-found");
    int port = std::stoi(option(args, "--port"));
    // The service's own entry is passed over, so an update that keeps its port does not clash with
    // itself. Disabled and expired services still hold their port.
    for (const auto& other : services)
        if (other["name"] != name && other["port"] == port)
            return fail(
                fmt::format("Worker port {} is used by {}", port, other["name"].get<std::string>()),
                "port-in-use", "choose another Worker port");
    // An update starts from a copy of the stored service, so what is not set below, such as
    // enabled and published_at_unix, keeps its value. The stored entry is replaced only at the
    // end, once the whole service has been put together.
    Json service =
        adding ? Json{{"name", name}, {"enabled", true}, {"expiry", "persistent"}} : *found;
    service["target"] = option(args, "--target");
    service["worker_id"] = worker;
    service["port"] = port;
    service["access"] = option(args, "--access");
    // "1h" becomes a deadline 3600 seconds from now. Any other value is stored as the expiry with
    // the deadline cleared. Without the flag, an update keeps its earlier expiry and a new service
    // stays persistent.
    std::string expires = option(args, "--expires");
    if (expires == "1h") {
        service["expiry"] = "deadline";
        service["expires_at_unix"] = now_unix_secs() + 3600;
    } else if (!expires.empty()) {
        service["expiry"] = expires;
        service["expires_at_unix"] = 0;
    }
    if (adding) {
        // Only adding reads this flag. An update does not switch a service on or off; pause and
        // resume do that.
        bool disabled = std::find(args.begin(), args.end(), "--disabled") != args.end();
        service["enabled"] = !disabled;
        service["ever_published"] = !disabled;
        service["published_at_unix"] = now_unix_secs();
        services.push_back(service);
    } else {
        *found = service;
    }
    store.changed();
    return answer("share", share_record(store));
}

// ---- settings records -----------------------------------------------------------------------

Json autostart_record(Store& store) {
    Json& autostart = store.state()["autostart"];
    bool installed = autostart["installed"].get<bool>();
    bool active = autostart["active"].get<bool>();
    return Json{
        {"supported", true},
        {"installed", installed},
        {"active", active},
        {"supervisor", "systemd"},
        {"requires_approval", false},
        {"state", active ? "active" : "inactive"},
        {"registration", "halvoran-tunnel.service"},
        {"owned", true},
        {"program", nullptr},
        {"owned_by", nullptr},
        {"legacy", false},
    };
}

Json shell_proxy_record(Store& store) {
    Json& state = store.state();
    // Whether the hook works is known only with a connection: not hooked gives unknown, hooked
    // gives ok while connected and pending otherwise.
    bool hooked = state["shell_proxy_hooked"].get<bool>();
    return Json{
        {"network", state["network"]},
        {"supported", true},
        {"hooked", hooked},
        {"verified", !hooked                          ? "unknown"
                     : state["connected"].get<bool>() ? "ok"
                                                      : "pending"},
        {"command", "eval \"$(halvoran shell-proxy env)\""},
    };
}

Json cli_link_record(Store& store) {
    bool owned = store.state()["cli_link_owned"].get<bool>();
    return Json{
        {"supported", true},
        {"owned", owned},
        {"conflict", false},
        {"detail", owned ? "Terminal uses this app's halvoran command."
                         : "Terminal has no halvoran command yet."},
        {"existing_version", owned ? Json(VERSION) : Json(nullptr)},
        {"program_version", VERSION},
        {"upgrade_command", nullptr},
    };
}

Json doctor_record(Store& store) {
    Json& state = store.state();
    bool logged_in = state["logged_in"].get<bool>();
    bool connected = state["connected"].get<bool>();
    // Builds one line of the report. warn_only softens a check that did not pass from a failure to
    // a warning: a tunnel that is down warns, while a missing sign-in fails.
    auto check = [](std::string name, bool ok, std::string detail, std::string hint,
                    bool warn_only) {
        return Json{{"name", std::move(name)},
                    {"status", ok          ? "CHECK_STATUS_OK"
                               : warn_only ? "CHECK_STATUS_WARN"
                                           : "CHECK_STATUS_FAIL"},
                    {"detail", std::move(detail)},
                    {"hint", std::move(hint)}};
    };
    Json checks = Json::array({
        check("Command-line program", true, fmt::format("version {}", VERSION), "", false),
        check("Account", logged_in,
              logged_in ? state["account"].get<std::string>() : "not signed in",
              logged_in ? "" : "Sign in to use your workspace", false),
        check("Tunnel", connected, connected ? "connected" : "not connected",
              connected ? "" : "Connect to bring the tunnel up", true),
        check("Worker", logged_in, logged_in ? "home-worker is ready" : "unknown", "", true),
        check("Routing policy", true,
              fmt::format("{} routing", state["routing"].get<std::string>()), "", false),
    });
    // Diagnostics remedies: a tunnel or a start at boot held by another install can be moved here.
    if (state.contains("tunnel_owner") && state["tunnel_owner"].is_string()) {
        // Passing false with warn_only set gives a warning, and the remedy key is then added only
        // to this kind of check; the five above have none.
        Json owned = check("Tunnel owner", false,
                           fmt::format("run by {}", state["tunnel_owner"].get<std::string>()), "", true);
        owned["remedy"] = "REMEDY_TAKEOVER_TUNNEL";
        checks.push_back(owned);
    }
    if (state.contains("boot_owner") && state["boot_owner"].is_string()) {
        Json owned = check("Start at boot", false,
                           fmt::format("handled by {}", state["boot_owner"].get<std::string>()), "", true);
        owned["remedy"] = "REMEDY_TAKEOVER_BOOT";
        checks.push_back(owned);
    }
    return Json{{"checks", checks}};
}

// Lets the start of the email choose a refusal at login: "unregistered" and "invite" each give
// their reason, and anything else gives an empty text, which the login command takes as accepted.
// The results are literals, so the returned view stays valid.
std::string_view local_part_kind(std::string_view email) {
    if (email.starts_with("unregistered")) return "registration-required";
    if (email.starts_with("invite")) return "invite-required";
    return "";
}

}  // namespace

// Tries the argument vectors in turn and returns at the first that fits. Exact forms therefore
// stand before looser ones with the same first word, as "autostart status --json" does before the
// branch that changes autostart. Commands that alter the state mark it with changed(), directly or
// through a helper, before they answer. What fits nothing ends in the usage failure at the bottom.
Reply run_command(Store& store, Run& run) {
    const Args& args = run.args;
    Json& state = store.state();
    // An empty vector gets an empty first word, so the comparisons below need no check of their
    // own before args[0].
    const std::string first = args.empty() ? "" : args[0];
    const bool logged_in = state["logged_in"].get<bool>();

    if (is(args, {"status", "--json"})) return answer("status", status_record(store, run, false));
    if (is(args, {"status", "--local", "--json"}))
        return answer("status", status_record(store, run, true));

    if (first == "connect" && (is(args, {"connect", "--json"}) || is(args, {"connect"}) ||
                               is(args, {"connect", "--restart"}))) {
        if (!logged_in) return not_signed_in();
        if (args.size() == 2 && args[1] == "--restart") {
            // Going through disconnected makes the set_connected below see a change, so it stores
            // a new start time and starts the status writer again. Without this step, a restart
            // while connected would refresh only the intent.
            set_connected(store, false);
            // The elevated restart takes the tunnel over from another install.
            if (run.elevated && state.contains("tunnel_owner")) state.erase("tunnel_owner");
        }
        set_connected(store, true);
        // The answer says connecting even if the tunnel was already up; a status call tells when
        // the connecting phase is over.
        return answer("connect", Json{{"connection_state", "connecting"}}, "Connecting.\n");
    }
    if (is(args, {"disconnect", "--json"}) || is(args, {"disconnect"})) {
        set_connected(store, false);
        return answer("disconnect", Json{{"connection_state", "disconnected"}}, "Disconnected.\n");
    }

    if (first == "network" && args.size() >= 2) {
        if (!logged_in) return not_signed_in();
        // As with the routing mode, choosing the current value makes no new revision.
        if (state["network"] != args[1]) {
            state["network"] = args[1];
            record_profile_change(store, run, "network");
        }
        return answer("network", Json{{"network", args[1]}},
                      fmt::format("Device traffic: {}.\n", args[1]));
    }
    if (first == "routing") return routing_command(store, run);
    if (first == "exit") return exit_command(store, args);
    if (first == "devices") return devices_command(store, args);
    if (first == "share") return share_command(store, args);

    if (is(args, {"portal", "--json"})) {
        bool captive = state["network_access"] == "captive";
        return answer("portal", Json{{"status", captive ? "captive" : "online"},
                                     {"available", captive},
                                     {"url", captive ? std::string(PORTAL_URL) : ""},
                                     {"host", "captive.halvoran.test"}});
    }
    // Ends the simulated captive network: from here on, portal and status report online.
    if (is(args, {"portal", "resume"})) {
        state["network_access"] = "online";
        store.changed();
        return answer("portal", Json::object(), "Automatic capture resumed.\n");
    }

    if (is(args, {"doctor", "--json"})) return answer("doctor", doctor_record(store));
    if (is(args, {"doctor", "--report", "--json"}))
        return answer("doctor-report", Json{{"report_id", "dr-" + random_hex(6)}});
    if (is(args, {"doctor", "--enhanced", "--json"})) {
        store.commit();  // the test takes a while; others may use the state meanwhile
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return answer("doctor-enhanced", Json{{"status", "completed"}, {"checks", Json::array()}});
    }

    if (is(args, {"autostart", "status", "--json"}))
        return answer("autostart", autostart_record(store));
    if (first == "autostart" && args.size() >= 2) {
        // Reading the status was answered just above without elevation. The refusal comes before
        // any write, so it leaves the state as it was.
        if (!run.elevated) return needs_elevation("changing automatic connection");
        bool on = args[1] == "on";
        state["autostart"] = Json{{"installed", on}, {"active", on}};
        store.changed();
        return answer("autostart", autostart_record(store),
                      on ? "Automatic connection enabled.\n" : "Automatic connection disabled.\n");
    }

    if (is(args, {"shell-proxy", "--json"}))
        return answer("shell-proxy", shell_proxy_record(store));
    if (first == "shell-proxy" && args.size() == 3) {
        state["shell_proxy_hooked"] = args[1] == "on";
        store.changed();
        return answer("shell-proxy", shell_proxy_record(store));
    }

    if (is(args, {"remembered-account", "--json"})) {
        // With no remembered email the record stays an empty object, so a reader has to test for
        // the key and not for an empty text.
        Json data = Json::object();
        if (!state["remembered_email"].get<std::string>().empty())
            data["email"] = state["remembered_email"];
        return answer("remembered-account", data);
    }
    if (is(args, {"remembered-account", "forget"})) {
        state["remembered_email"] = "";
        store.changed();
        return answer("remembered-account", Json::object(), "Forgot the remembered account.\n");
    }

    if (first == "login" && args.size() >= 4) {
        const std::string& email = args[2];
        // The email is judged before both steps of the login, so a refused one gets neither a sent
        // code nor a session, and the state stays unchanged.
        if (auto reason = local_part_kind(email); !reason.empty())
            return fail(fmt::format("no Halvoran account for {}", email), std::string(reason),
                        "finish registration on the web first");
        if (args[3] == "--send-code") {
            state["pending_login_email"] = email;
            store.changed();
            return answer("login", Json{{"sent", true}, {"email", email}});
        }
        if (args.size() < 5) return fail("unknown login command", "usage", "", 2);
        // One fixed code takes the refusal path, before any of the sign-in fields are written.
        if (args[4] == "000000")
            return fail("the code was not accepted", "login-code-rejected",
                        "check the latest email and try again");
        state["logged_in"] = true;
        state["account"] = email;
        // Kept apart from the account because it outlives signing out: logout leaves it in place,
        // while deleting the account or "remembered-account forget" clears it.
        state["remembered_email"] = email;
        state["pending_login_email"] = "";
        store.changed();
        return answer("login", Json{{"account", email}, {"device_id", state["device_id"]}});
    }
    if (is(args, {"logout"})) {
        set_connected(store, false);
        // Has to follow set_connected, which writes false as the intent. In the other order, false
        // would remain, and status would go on reporting an intent after signing out.
        state["intent_connected"] = nullptr;
        state["logged_in"] = false;
        store.changed();
        return answer("logout", Json::object(), "Signed out.\n");
    }
    if (is(args, {"delete-account", "--send-code"})) {
        if (!logged_in) return not_signed_in();
        return answer("delete-account", Json::object(),
                      "A verification code was sent to your account email.\n");
    }
    if (first == "delete-account" && args.size() == 5) {
        if (!logged_in) return not_signed_in();
        if (args[4] == "000000")
            return fail("the deletion code was not accepted", "account-deletion-code-rejected",
                        "request a fresh code");
        set_connected(store, false);
        state["intent_connected"] = nullptr;
        state["logged_in"] = false;
        // Unlike logout, deletion also clears the account and the remembered email, so nothing is
        // offered at the next sign-in. The connection is taken down first, as there.
        state["account"] = "";
        state["remembered_email"] = "";
        store.changed();
        return answer("delete-account", Json::object(), "Account deleted.\n");
    }

    if (is(args, {"ssh", "--json"}))
        return answer("ssh", Json{{"configured", state["ssh_configured"]}, {"host", "halvoran"}});
    if (is(args, {"ssh", "setup"})) {
        if (!logged_in) return not_signed_in();
        state["ssh_configured"] = true;
        store.changed();
        return answer("ssh", Json::object(),
                      "SSH is set up: connect with ssh halvoran\nKey: ~/.ssh/halvoran_ed25519\n");
    }
    if (first == "ssh" && args.size() >= 2 && args[1] == "terminal") {
        // The wait for Enter below has no time limit, so the state is committed first, as in the
        // enhanced doctor test.
        store.commit();
        Reply reply = answer("ssh", Json::object(),
                             "Stand-in Worker terminal (nothing is connected). Press Enter to "
                             "close.\n");
        // With a terminal as input, the text has to appear before the wait, so it is written here
        // and then cleared to keep it from being in the reply a second time. Without a terminal,
        // the command returns at once with the text in the reply.
        if (::isatty(0)) {
            write_all(1, reply.text);
            reply.text.clear();
            char c;
            // Reads one byte at a time until a line feed. End of input or a read error also ends
            // the loop, so a closed terminal does not leave it waiting.
            while (::read(0, &c, 1) == 1 && c != '\n') {
            }
        }
        return reply;
    }
    if (is(args, {"worker", "home", "--open", "--json"})) {
        if (!logged_in) return not_signed_in();
        return answer("worker-home",
                      Json{{"url", "https://home-worker.halvoran.test/"}, {"opened", true}});
    }

    if (is(args, {"desktop-cli-link", "status", "--json"}))
        return answer("desktop-cli-link", cli_link_record(store));
    if (first == "desktop-cli-link" && args.size() == 2) {
        if (!run.elevated) return needs_elevation("changing the Terminal command");
        state["cli_link_owned"] = args[1] == "install";
        store.changed();
        return answer("desktop-cli-link", cli_link_record(store),
                      args[1] == "install" ? "Added /usr/local/bin/halvoran.\n"
                                           : "Removed /usr/local/bin/halvoran.\n");
    }

    if (first == "desktop-service" && args.size() >= 2 && args[1] == "handoff") {
        // The total is the sum of the phases: 84 + 412 + 230 = 726 ms. Keep it so when changing
        // one of them.
        std::string timings =
            "handoff timing phase=preflight outcome=ok elapsed_ms=84\n"
            "handoff timing phase=runtime_replace outcome=ok elapsed_ms=412\n"
            "handoff timing phase=daemon_observe outcome=completed elapsed_ms=230\n"
            "handoff timing phase=total outcome=completed elapsed_ms=726\n";
        Reply reply = answer("desktop-service",
                             Json{{"outcome", "completed"}, {"version", VERSION}}, timings);
        // The timings are the reply's short text; with JSON output they are also put into the
        // error text, apart from the record.
        if (run.json) reply.err_text = timings;
        return reply;
    }

    if (is(args, {"uninstall", "--yes"})) {
        if (!run.elevated) return needs_elevation("removing the system components");
        // Stops the tunnel and takes back the start at boot and the Terminal command. The account,
        // the devices and the rules stay, so the install is still signed in afterwards.
        set_connected(store, false);
        state["autostart"] = Json{{"installed", false}, {"active", false}};
        state["cli_link_owned"] = false;
        store.changed();
        return answer("uninstall", Json::object(), "Halvoran system components removed.\n");
    }

    if (first == "feedback" && args.size() >= 3 && args[1] == "--stdin") {
        // Input of nothing but spaces, tabs and line ends counts as empty, as does no input at
        // all, where find_first_not_of gives npos too.
        bool blank = run.input.find_first_not_of(" \t\r\n") == std::string::npos;
        if (blank)
            return fail("feedback is empty", "feedback-empty",
                        "write what Halvoran should improve");
        Json data{{"feedback_id", "fb-" + random_hex(6)}};
        // The vector has five words only when a diagnostic report goes with the feedback; its id
        // is the last of them.
        if (args.size() == 5) data["diagnostic_report_id"] = args[4];
        return answer("feedback", data, "Thank you for the feedback.\n");
    }

    return fail(fmt::format("unknown command: {}", fmt::join(run.argv, " ")), "usage",
                "this stand-in answers the argument vectors the desktop app sends", 2);
}

}  // namespace standin
