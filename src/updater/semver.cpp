/*
 * Splits a version text into three numbers and two identifier lists, orders two versions by
 * precedence, and joins the parts back into text. Parsing peels the text from the right: build
 * metadata first, then the pre-release, then the three numbers. The comparison leans on what
 * parsing has checked, above all that numeric pre-release identifiers carry no leading zeros. A
 * SemVer filled in by hand must keep the same rule to be ordered correctly.
 */
#include "updater/semver.h"

#include <fmt/format.h>

namespace halvoran::updater {
namespace {

// Empty text is not a number.
bool is_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool is_identifier(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        const bool ok =
            (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Gives nothing for a leading zero ("01", though "0" itself passes) and for a value that does not
// fit in 64 bits.
std::optional<uint64_t> numeric(std::string_view text) {
    if (!is_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (__builtin_mul_overflow(value, uint64_t{10}, &value) ||
            __builtin_add_overflow(value, static_cast<uint64_t>(c - '0'), &value)) {
            return std::nullopt;
        }
    }
    return value;
}

// Splits at the dots and checks each part. An empty part is refused, so "a..b", "a." and empty
// text all fail; the loop ends only through a return.
std::optional<std::vector<std::string>> identifiers(std::string_view text, bool numeric_rule) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const auto dot = text.find('.', start);
        const auto part = text.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!is_identifier(part)) return std::nullopt;
        // A numeric pre-release identifier must not have leading zeros; build metadata may.
        if (numeric_rule && is_digits(part) && !numeric(part)) return std::nullopt;
        out.emplace_back(part);
        if (dot == std::string_view::npos) return out;
        start = dot + 1;
    }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer version;
    // The plus is looked for before the dash because build metadata may hold dashes: in
    // "1.0.0+a-b" there is no pre-release.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        auto build = identifiers(text.substr(plus + 1), false);
        if (!build) return std::nullopt;
        version.build = std::move(*build);
        text = text.substr(0, plus);
    }
    // Only the first dash separates, so "1.0.0-a-b" has the single identifier "a-b".
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        auto pre = identifiers(text.substr(dash + 1), true);
        if (!pre) return std::nullopt;
        version.pre_release = std::move(*pre);
        text = text.substr(0, dash);
    }
    uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
    for (int i = 0; i < 3; ++i) {
        const auto dot = text.find('.');
        if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
        const auto value = numeric(i < 2 ? text.substr(0, dot) : text);
        if (!value) return std::nullopt;
        *parts[i] = *value;
        if (i < 2) text = text.substr(dot + 1);
    }
    return version;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A version without a pre-release ranks above the same version with one.
    if (a.pre_release.empty() || b.pre_release.empty()) {
        // True orders above false, so the side without a pre-release is the greater one, and two
        // releases are equal.
        return a.pre_release.empty() <=> b.pre_release.empty();
    }
    const size_t common = std::min(a.pre_release.size(), b.pre_release.size());
    for (size_t i = 0; i < common; ++i) {
        const auto& x = a.pre_release[i];
        const auto& y = b.pre_release[i];
        const bool xn = is_digits(x), yn = is_digits(y);
        // Comparing length first and then the characters gives numeric order without converting:
        // "9" is below "10", and "10" is below "11".
        if (xn && yn) {
            // No leading zeros, so the longer number is the larger one.
            if (auto c = x.size() <=> y.size(); c != 0) return c;
            if (auto c = x.compare(y) <=> 0; c != 0) return c;
        } else if (xn != yn) {
            // Just one of the two is numeric here, and the numeric one ranks lower: "1" is below
            // "alpha".
            return xn ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = x.compare(y) <=> 0; c != 0) {
            return c;
        }
    }
    // With all shared identifiers equal, the longer list ranks higher: "alpha" is below "alpha.1".
    return a.pre_release.size() <=> b.pre_release.size();
}

// Text that parse_semver accepted comes back unchanged, since it refuses leading zeros and the
// lists keep their order.
std::string to_string(const SemVer& version) {
    std::string text = fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
    if (!version.pre_release.empty())
        text += "-" + fmt::format("{}", fmt::join(version.pre_release, "."));
    if (!version.build.empty()) text += "+" + fmt::format("{}", fmt::join(version.build, "."));
    return text;
}

}  // namespace halvoran::updater
