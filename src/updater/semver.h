// Semantic versions by the SemVer 2.0 rules: parsing (no leading zeros, pre-release and build
// identifiers of [0-9A-Za-z-]) and precedence (numeric identifiers below alphanumeric ones, a
// pre-release below its release, build metadata ignored). The feed's version is compared with
// the running one by these rules alone.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvoran::updater {

struct SemVer {
    uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre_release;  // identifiers between "-" and "+"
    std::vector<std::string> build;        // identifiers after "+"
};

std::optional<SemVer> parse_semver(std::string_view text);
// Precedence; build metadata plays no part, so 1.0.0+a and 1.0.0+b are equivalent.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);
std::string to_string(const SemVer& version);

}  // namespace halvoran::updater
