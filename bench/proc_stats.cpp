/*
 * Turns the text files under /proc into per-process samples and the differences between two
 * samples. Each file is read whole into a string, and parsers that touch no files pick numbers out
 * of it, so a process or thread that vanishes midway shows up as empty text and then as nullopt.
 * The sampler first maps every process to its parent, grows the tree from the root, and reads each
 * member's details in a second pass. Nothing is kept between calls but the clock tick rate, so
 * callers hold the samples and pair them by pid.
 */
#include "proc_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

namespace bench {
namespace {

// Reads the digits at the front and ignores what follows, so "1234 kB" gives 1234. Leading spaces,
// a sign, empty text or a value beyond 64 bits give nullopt, which is why callers strip the
// padding first.
std::optional<uint64_t> to_u64(std::string_view text) {
    uint64_t value = 0;
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr == text.data()) return std::nullopt;
    return value;
}

// A directory that can't be opened, such as the task folder of a process that has gone, gives an
// empty list.
std::vector<pid_t> numeric_entries(const std::string& dir) {
    std::vector<pid_t> ids;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (auto* entry = ::readdir(d)) {
            if (auto id = to_u64(entry->d_name)) ids.push_back(static_cast<pid_t>(*id));
        }
        ::closedir(d);
    }
    return ids;
}

std::string trimmed_comm(pid_t pid) {
    auto comm = read_file("/proc/" + std::to_string(pid) + "/comm");
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == ' ')) comm.pop_back();
    return comm;
}

}  // namespace

const char* role_name(Role role) {
    switch (role) {
        case Role::ui: return "ui";
        case Role::web: return "web";
        case Role::network: return "network";
        case Role::other: return "other";
    }
    // Reached only by a value outside the enumerators. Without a default label, a compiler can
    // warn when a new role has no case.
    return "other";
}

Role role_of(std::string_view comm, bool is_root) {
    // Tested before the name, so the root is ui whatever it is called.
    if (is_root) return Role::ui;
    // The kernel keeps 15 characters of a command name.
    if (comm.starts_with("WebKitWebProces")) return Role::web;
    if (comm.starts_with("WebKitNetworkPr")) return Role::network;
    return Role::other;
}

// Reads to the end of the stream instead of asking for a size, since /proc files report a size of
// 0. A file that can't be opened gives an empty string, not an error.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<StatFields> parse_stat(std::string_view text) {
    // The command name may hold spaces and parentheses: the fields start after the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::vector<std::string_view> fields;
    size_t at = close + 1;
    while (at < text.size()) {
        while (at < text.size() && text[at] == ' ') ++at;
        const auto end = text.find(' ', at);
        const auto stop = end == std::string_view::npos ? text.size() : end;
        // Trailing spaces leave at and stop both at the end of the text; the test keeps an empty
        // field out.
        if (stop > at) fields.push_back(text.substr(at, stop - at));
        at = stop;
    }
    // fields[0] is the state (field 3 of proc(5)); utime is field 14, so fields[11].
    if (fields.size() < 15) return std::nullopt;
    StatFields stat;
    auto ppid = to_u64(fields[1]);
    // The indexes are the proc(5) field numbers less 3: stime is field 15, so fields[12], and
    // cstime is field 17, so fields[14], the last of the 15 required above.
    auto utime = to_u64(fields[11]), stime = to_u64(fields[12]);
    auto cutime = to_u64(fields[13]), cstime = to_u64(fields[14]);
    if (!ppid || !utime || !stime || !cutime || !cstime) return std::nullopt;
    stat.ppid = static_cast<pid_t>(*ppid);
    stat.utime = *utime;
    stat.stime = *stime;
    stat.cutime = *cutime;
    stat.cstime = *cstime;
    return stat;
}

std::optional<uint64_t> parse_status_value(std::string_view text, std::string_view key) {
    size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find('\n', at);
        const auto line = text.substr(at, end == std::string_view::npos ? text.size() - at : end - at);
        // The colon must follow the key at once, so "Pss" doesn't match a "Pss_Anon:" line, and
        // the match starts at the line's beginning, so "voluntary_ctxt_switches" passes over
        // "nonvoluntary_ctxt_switches". The first matching line decides.
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
            auto value = line.substr(key.size() + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            return to_u64(value);
        }
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return std::nullopt;
}

std::optional<uint64_t> parse_rollup_kib(std::string_view text, std::string_view key) {
    if (key == "Private") {
        auto clean = parse_status_value(text, "Private_Clean");
        auto dirty = parse_status_value(text, "Private_Dirty");
        // Half a sum would look like a real, smaller figure, so one missing line voids the result.
        if (!clean || !dirty) return std::nullopt;
        return *clean + *dirty;
    }
    return parse_status_value(text, key);
}

std::optional<uint64_t> pss_kib(pid_t pid) {
    return parse_rollup_kib(read_file("/proc/" + std::to_string(pid) + "/smaps_rollup"), "Pss");
}

std::map<std::string, uint64_t> parse_pss_by_mapping(std::string_view smaps) {
    std::map<std::string, uint64_t> by_mapping;
    // Carries the name from a mapping's own line to the "Pss:" line that follows it.
    std::string mapping;
    size_t at = 0;
    while (at < smaps.size()) {
        const auto end = smaps.find('\n', at);
        const auto line =
            smaps.substr(at, end == std::string_view::npos ? smaps.size() - at : end - at);
        at = end == std::string_view::npos ? smaps.size() : end + 1;
        const auto first = line.substr(0, line.find(' '));
        if (first.ends_with(':')) {
            if (first == "Pss:") {
                auto value = line.substr(first.size());
                while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
                // One file usually has several mappings: two of libssl.so.3 with 100 and 24 KiB
                // add up to 124 under one key. Files of the same name in different folders share a
                // key too.
                if (auto kib = to_u64(value)) by_mapping[mapping] += *kib;
            }
            continue;
        }
        // A mapping's own line: address range, permissions, offset, device, inode, then the
        // name after the spaces that align it (it may hold spaces itself, " (deleted)").
        size_t field = 0, i = 0;
        while (i < line.size() && field < 5) {
            while (i < line.size() && line[i] != ' ') ++i;
            while (i < line.size() && line[i] == ' ') ++i;
            ++field;
        }
        std::string_view name = line.substr(i);
        if (name.empty()) {
            mapping = "anonymous";
        } else if (name.front() == '/') {
            // The search for the last slash starts at the suffix, or at the end if there is none.
            // "/tmp/a.so (deleted)" becomes "a.so (deleted)", so a deleted file is counted apart
            // from a present one.
            mapping = std::string(name.substr(name.rfind('/', name.find(" (deleted)")) + 1));
        } else {
            mapping = std::string(name);
        }
    }
    return by_mapping;
}

std::map<std::string, uint64_t> pss_kib_by_mapping(pid_t pid) {
    return parse_pss_by_mapping(read_file("/proc/" + std::to_string(pid) + "/smaps"));
}

std::optional<uint64_t> private_kib(pid_t pid) {
    return parse_rollup_kib(read_file("/proc/" + std::to_string(pid) + "/smaps_rollup"), "Private");
}

std::vector<ProcessSample> sample_tree(pid_t root, std::string_view skip) {
    static const double TICK = static_cast<double>(::sysconf(_SC_CLK_TCK));
    // Parent links of every process, then the tree below `root`.
    std::map<pid_t, pid_t> parent;
    for (pid_t pid : numeric_entries("/proc")) {
        if (auto stat = parse_stat(read_file("/proc/" + std::to_string(pid) + "/stat"))) {
            parent[pid] = stat->ppid;
        }
    }
    std::set<pid_t> tree{root};
    bool grew = true;
    // Repeats until a pass adds nothing, because the map runs in pid order and a child may have a
    // lower pid than its parent. With root 3 and the links 5 to 9 and 9 to 3, the first pass adds
    // 9, the second 5, and the third ends the loop.
    while (grew) {
        grew = false;
        for (const auto& [pid, ppid] : parent) {
            // The name is compared last, so that its file is read only for processes about to
            // join. The root is never compared with skip.
            if (!tree.contains(pid) && tree.contains(ppid) && trimmed_comm(pid) != skip) {
                tree.insert(pid);
                grew = true;
            }
        }
    }
    std::vector<ProcessSample> samples;
    for (pid_t pid : tree) {
        const auto dir = "/proc/" + std::to_string(pid);
        auto stat = parse_stat(read_file(dir + "/stat"));
        // The process left /proc after the first pass. This applies to the root too, so callers
        // can tell that it's gone by its absence from the result.
        if (!stat) continue;
        ProcessSample sample;
        sample.pid = pid;
        sample.comm = trimmed_comm(pid);
        sample.role = role_of(sample.comm, pid == root);
        sample.cpu_seconds = static_cast<double>(stat->utime + stat->stime) / TICK;
        sample.children_cpu_seconds = static_cast<double>(stat->cutime + stat->cstime) / TICK;
        for (pid_t tid : numeric_entries(dir + "/task")) {
            auto status = read_file(dir + "/task/" + std::to_string(tid) + "/status");
            if (auto switches = parse_status_value(status, "voluntary_ctxt_switches")) {
                sample.thread_wakeups[tid] = *switches;
                auto name = read_file(dir + "/task/" + std::to_string(tid) + "/comm");
                while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
                if (tid == pid) {
                    name = "main";
                } else if (name == sample.comm) {
                    // Told apart by where the thread sleeps now (a pool's condition variable
                    // waits in the futex, a main loop in poll).
                    auto wchan = read_file(dir + "/task/" + std::to_string(tid) + "/wchan");
                    // A wchan of "0" names no kernel function. The label reflects this one moment,
                    // so the same thread may be named differently in another sample.
                    name = wchan.empty() || wchan == "0" ? "unnamed" : "unnamed, in " + wchan;
                }
                sample.thread_names[tid] = name;
            }
        }
        samples.push_back(std::move(sample));
    }
    return samples;
}

ProcessDelta delta(const ProcessSample& before, const ProcessSample& after) {
    ProcessDelta d;
    d.role = after.role;
    d.cpu_seconds = after.cpu_seconds - before.cpu_seconds;
    d.children_cpu_seconds = after.children_cpu_seconds - before.children_cpu_seconds;
    // A thread born between the samples counts from zero; one that ended is lost (rare: the
    // shell's pools keep their threads).
    for (const auto& [tid, count] : after.thread_wakeups) {
        auto it = before.thread_wakeups.find(tid);
        const uint64_t base = it == before.thread_wakeups.end() ? 0 : it->second;
        // A thread's counter only grows, so a lower count means its id now belongs to another
        // thread, and the subtraction would wrap around. Counts of 500 before and 520 after, plus
        // a new thread with 7, give 27 wake-ups.
        if (count >= base) {
            d.wakeups += count - base;
            auto name = after.thread_names.find(tid);
            // Threads that share a name are summed, under the name they had in the later sample.
            d.wakeups_by_thread[name == after.thread_names.end() ? "?" : name->second] += count - base;
        }
    }
    return d;
}

}  // namespace bench
