/*
 * Stores two small JSON records in the configuration directory and reads them back: one names the
 * version an update leads to, the other adds the window's state and an optional origin. Writing
 * goes through a temporary file and a rename. Reading has two stages: the parse functions check
 * only the shape and types, and the validity functions then compare schema, version and age with
 * values the caller supplies. consume_window_handoff() joins both stages and uses the record up,
 * whether or not it proves valid. Apart from that function, which answers only with a record or
 * nothing, failures come back as text.
 */
#include "services/handoff_files.h"

#include <atomic>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/atomic_write.h"
#include "core/path_text.h"
#include "core/regular_file.h"
#include "core/shell_log.h"
#include "core/strict_json.h"
#include "platform/paths.h"
#include "platform/process_info.h"

namespace halvoran::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// Both records are a few hundred bytes; anything far larger is not one of ours.
constexpr std::size_t HANDOFF_MAX_FILE_BYTES = 64 * 1024; /* 64 KiB */
// The records are flat; a deeper document is refused before it is built.
constexpr std::size_t HANDOFF_MAX_DEPTH = 4;

constexpr std::string_view UPDATE_RECORD = "struct DesktopUpdateHandoff";
constexpr std::string_view WINDOW_RECORD = "struct DesktopUpdateWindowHandoff";

// Together with the process id this keeps the temporary names of concurrent writes apart, within
// one process and between several.
std::atomic<uint64_t> temporary_name_counter{0};

// Appends to the whole file name and does not replace the extension: `a.json` with `.tmp-7-1`
// becomes `a.json.tmp-7-1`. The result stays in the target's directory, so the later rename does
// not cross volumes.
fs::path with_suffix(const fs::path& target, std::string_view suffix) {
    auto path = target;
    path += path_from_text(suffix);
    return path;
}

// The target's name is touched only by the final rename, once the bytes are written, synced and
// closed. A failure before that leaves an earlier record as it was.
std::expected<void, std::string> write_record(const fs::path& target, const ordered_json& record,
                                              std::string_view no_parent_error) {
    const auto parent = target.parent_path();
    if (parent.empty()) return std::unexpected(std::string(no_parent_error));
    if (auto made = core::create_private_directories(parent); !made)
        return std::unexpected(made.error());

    const auto tmp = with_suffix(target, fmt::format(".tmp-{}-{}", platform::process_id(),
                                                     temporary_name_counter.fetch_add(1) + 1));
    const auto bytes = record.dump();
    {
        auto fd = core::open_file(tmp, core::FileOpen::create_private);
        if (!fd) return std::unexpected(fd.error());
        auto written = core::write_all(*fd, bytes);
        // Each step runs only if the one before succeeded, so `written` holds the first error. The
        // sync precedes the rename, or a crash could leave the final name on content that never
        // reached the disk. Closing is checked too, because a write error may surface only then.
        if (written) written = core::sync_file(*fd);
        if (written) written = core::close_file(*fd);
        if (!written) {
            // Closed before the removal, since Windows normally refuses to delete an open file. A
            // failed removal is ignored so that the first error is the one reported.
            fd->close();
            std::error_code ignored;
            fs::remove(tmp, ignored);
            return std::unexpected(written.error());
        }
    }
    if (auto renamed = core::rename_file(tmp, target); !renamed) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return std::unexpected(renamed.error());
    }
    return {};
}

// An out-of-range number is reported here too: 3000000000 for `x` reads "invalid type: number for
// `x`, expected a signed 32-bit integer in struct DesktopUpdateWindowHandoff".
std::string type_error(std::string_view key, const json& value, std::string_view expected,
                       std::string_view record) {
    return fmt::format("invalid type: {} for `{}`, expected {} in {}", value.type_name(), key,
                       expected, record);
}

// One record's reading: required and optional fields by name, with the record named in errors.
class RecordReader {
  public:
    // Keeps a reference to the document and a view of the name, so both must outlive the reader.
    // Fields that are not asked for go unnoticed; an unknown key is no error.
    RecordReader(const json& document, std::string_view record)
        : document_(document), record_(record) {}

    std::expected<std::string, std::string> text(std::string_view key) const {
        auto value = required(key);
        if (!value) return std::unexpected(value.error());
        if (!(*value)->is_string())
            return std::unexpected(type_error(key, **value, "a string", record_));
        return (*value)->get<std::string>();
    }

    // A missing field and an explicit null both give an empty optional; a value of another type is
    // still an error.
    std::expected<std::optional<std::string>, std::string> optional_text(
        std::string_view key) const {
        const auto* value = find(key);
        if (!value || value->is_null()) return std::optional<std::string>{};
        if (!value->is_string())
            return std::unexpected(type_error(key, *value, "a string", record_));
        return std::optional<std::string>(value->get<std::string>());
    }

    // Relies on nlohmann storing a parsed non-negative integer as unsigned. A negative number, or
    // one with a fraction such as 5.0, is refused and not converted.
    std::expected<uint64_t, std::string> unsigned64(std::string_view key) const {
        auto value = required(key);
        if (!value) return std::unexpected(value.error());
        if (!(*value)->is_number_unsigned()) {
            return std::unexpected(type_error(key, **value, "an unsigned 64-bit integer", record_));
        }
        return (*value)->get<uint64_t>();
    }

    std::expected<bool, std::string> boolean(std::string_view key) const {
        auto value = required(key);
        if (!value) return std::unexpected(value.error());
        if (!(*value)->is_boolean())
            return std::unexpected(type_error(key, **value, "a boolean", record_));
        return (*value)->get<bool>();
    }

    // Unsigned values are compared as uint64_t first, because 18446744073709551615 read as int64_t
    // would turn into -1 and pass. The second branch excludes them explicitly, since
    // is_number_integer() is true for unsigned numbers as well.
    std::expected<std::optional<int32_t>, std::string> optional_int32(std::string_view key) const {
        const auto* value = find(key);
        if (!value || value->is_null()) return std::optional<int32_t>{};
        const bool in_range =
            (value->is_number_unsigned() &&
             value->get<uint64_t>() <= uint64_t{std::numeric_limits<int32_t>::max()}) ||
            (value->is_number_integer() && !value->is_number_unsigned() &&
             value->get<int64_t>() >= std::numeric_limits<int32_t>::min() &&
             value->get<int64_t>() <= std::numeric_limits<int32_t>::max());
        if (!in_range)
            return std::unexpected(type_error(key, *value, "a signed 32-bit integer", record_));
        return std::optional<int32_t>(static_cast<int32_t>(value->get<int64_t>()));
    }

  private:
    const json* find(std::string_view key) const {
        auto it = document_.find(std::string(key));
        return it == document_.end() ? nullptr : &*it;
    }

    // Only a missing key fails here. A null counts as present and is then refused by the caller's
    // type check.
    std::expected<const json*, std::string> required(std::string_view key) const {
        const auto* value = find(key);
        if (!value) return std::unexpected(fmt::format("missing field `{}` in {}", key, record_));
        return value;
    }

    const json& document_;
    std::string_view record_;
};

std::expected<json, std::string> read_object(std::string_view bytes, std::string_view record) {
    auto document = core::parse_without_repeated_keys(bytes, HANDOFF_MAX_DEPTH);
    if (!document) return std::unexpected(document.error());
    // On an array or a bare number, find() would match nothing, and the error would wrongly speak
    // of a missing field.
    if (!document->is_object()) {
        return std::unexpected(
            fmt::format("invalid type: {}, expected {}", document->type_name(), record));
    }
    return std::move(*document);
}

// Steps 2 to 4 of the rule, shared by both records.
bool common_rule_holds(std::string_view schema, std::string_view expected_schema,
                       std::string_view target_version, std::string_view running_version,
                       uint64_t created_unix, uint64_t now_unix) {
    if (schema != expected_schema) return false;
    if (target_version != running_version) return false;
    // The sum stops at the largest uint64_t, since a wrapped one would make ordinary creation
    // times look too late.
    const uint64_t latest =
        now_unix > std::numeric_limits<uint64_t>::max() - HANDOFF_CLOCK_SKEW_SECS
            ? std::numeric_limits<uint64_t>::max()
            : now_unix + HANDOFF_CLOCK_SKEW_SECS;
    if (created_unix > latest) return false;
    // A creation time ahead of the clock but within the skew counts as age 0. With created 1010
    // and now 1000, plain subtraction would wrap to nearly 2^64 and the record would seem far too
    // old.
    const uint64_t age = created_unix > now_unix ? 0 : now_unix - created_unix;
    return age <= HANDOFF_MAX_AGE_SECS;
}

}  // namespace

// An empty directory is refused like an absent one: joined with the file name it would give a
// relative path, which depends on the working directory.
std::expected<fs::path, std::string> update_handoff_path(
    const std::optional<fs::path>& config_dir) {
    if (!config_dir || config_dir->empty()) {
        return std::unexpected(std::string("Halvoran could not locate its update handoff"));
    }
    return *config_dir / path_from_text(UPDATE_HANDOFF_FILE);
}

std::expected<fs::path, std::string> window_handoff_path(
    const std::optional<fs::path>& config_dir) {
    if (!config_dir || config_dir->empty()) {
        return std::unexpected(std::string("Halvoran could not locate its update window handoff"));
    }
    return *config_dir / path_from_text(WINDOW_HANDOFF_FILE);
}

std::expected<fs::path, std::string> update_handoff_path() {
    return update_handoff_path(platform::app_config_dir());
}

std::expected<fs::path, std::string> window_handoff_path() {
    return window_handoff_path(platform::app_config_dir());
}

std::expected<void, std::string> write_update_handoff(const fs::path& target,
                                                      std::string_view target_version,
                                                      uint64_t created_unix) {
    ordered_json record;
    record["schema"] = UPDATE_HANDOFF_SCHEMA;
    record["target_version"] = target_version;
    record["created_unix"] = created_unix;
    return write_record(target, record, "the update handoff has no parent directory");
}

std::expected<void, std::string> write_window_handoff(const fs::path& target,
                                                      std::string_view target_version,
                                                      uint64_t created_unix,
                                                      const WindowHandoffState& state,
                                                      std::optional<std::string_view> origin) {
    ordered_json record;
    record["schema"] = WINDOW_HANDOFF_SCHEMA;
    record["target_version"] = target_version;
    record["created_unix"] = created_unix;
    record["visible"] = state.visible;
    record["minimized"] = state.minimized;
    record["focused"] = state.focused;
    // Both coordinates come from one optional, so they are both numbers or both null, as
    // window_handoff_is_valid() demands. An absent origin is left out altogether; the reader
    // treats null and absence alike.
    record["x"] = state.position ? ordered_json(state.position->x) : ordered_json(nullptr);
    record["y"] = state.position ? ordered_json(state.position->y) : ordered_json(nullptr);
    if (origin) record["origin"] = *origin;
    return write_record(target, record, "the update window handoff has no parent directory");
}

// Stops at the first field that is missing or mistyped. Any schema text and any age pass here;
// update_handoff_is_valid() judges those.
std::expected<DesktopUpdateHandoff, std::string> parse_update_handoff(std::string_view bytes) {
    auto document = read_object(bytes, UPDATE_RECORD);
    if (!document) return std::unexpected(document.error());
    const RecordReader read(*document, UPDATE_RECORD);
    auto schema = read.text("schema");
    if (!schema) return std::unexpected(schema.error());
    auto target_version = read.text("target_version");
    if (!target_version) return std::unexpected(target_version.error());
    auto created_unix = read.unsigned64("created_unix");
    if (!created_unix) return std::unexpected(created_unix.error());
    return DesktopUpdateHandoff{std::move(*schema), std::move(*target_version), *created_unix};
}

std::expected<DesktopUpdateWindowHandoff, std::string> parse_window_handoff(
    std::string_view bytes) {
    auto document = read_object(bytes, WINDOW_RECORD);
    if (!document) return std::unexpected(document.error());
    const RecordReader read(*document, WINDOW_RECORD);
    DesktopUpdateWindowHandoff record;
    auto schema = read.text("schema");
    if (!schema) return std::unexpected(schema.error());
    record.schema = std::move(*schema);
    auto target_version = read.text("target_version");
    if (!target_version) return std::unexpected(target_version.error());
    record.target_version = std::move(*target_version);
    auto created_unix = read.unsigned64("created_unix");
    if (!created_unix) return std::unexpected(created_unix.error());
    record.created_unix = *created_unix;
    // Pairs each key with the address of its member, so writing through `field` fills `record`
    // directly. All three flags are required.
    for (auto [key, field] :
         {std::pair{"visible", &record.visible}, std::pair{"minimized", &record.minimized},
          std::pair{"focused", &record.focused}}) {
        auto value = read.boolean(key);
        if (!value) return std::unexpected(value.error());
        *field = *value;
    }
    // One coordinate without the other still parses; window_handoff_is_valid() is what refuses the
    // half pair.
    auto x = read.optional_int32("x");
    if (!x) return std::unexpected(x.error());
    record.x = *x;
    auto y = read.optional_int32("y");
    if (!y) return std::unexpected(y.error());
    record.y = *y;
    auto origin = read.optional_text("origin");
    if (!origin) return std::unexpected(origin.error());
    record.origin = std::move(*origin);
    return record;
}

bool update_handoff_is_valid(const DesktopUpdateHandoff& record, std::string_view running_version,
                             uint64_t now_unix) {
    return common_rule_holds(record.schema, UPDATE_HANDOFF_SCHEMA, record.target_version,
                             running_version, record.created_unix, now_unix);
}

bool window_handoff_is_valid(const DesktopUpdateWindowHandoff& record,
                             std::string_view running_version, uint64_t now_unix) {
    return common_rule_holds(record.schema, WINDOW_HANDOFF_SCHEMA, record.target_version,
                             running_version, record.created_unix, now_unix) &&
           record.x.has_value() == record.y.has_value();
}

// An empty result covers no file, a lost claim, an unreadable file and a record that is malformed,
// stale or for another version. Once claimed, the record is spent in each of these cases and the
// next start does not see it.
std::optional<DesktopUpdateWindowHandoff> consume_window_handoff(const fs::path& target,
                                                                 std::string_view running_version,
                                                                 uint64_t now_unix) {
    // Only a regular file is ever claimed. Anything else at the name (a directory, a link, a
    // FIFO) is no hand-off of ours, and once moved to the consuming name it could stay there
    // for good: a directory with entries cannot be removed. It is refused where it is.
    std::error_code ec;
    // symlink_status does not follow links, so a link to a regular file is seen as a link and
    // refused.
    const auto status = fs::symlink_status(target, ec);
    if (ec || status.type() == fs::file_type::not_found) return std::nullopt;
    if (status.type() != fs::file_type::regular) {
        core::log_event("warn", "window.update_handoff_not_a_file",
                        "post-update window marker is not a regular file; left in place");
        return std::nullopt;
    }
    // The rename is the claim: of several shells starting at once, exactly one moves the file.
    const auto consuming =
        with_suffix(target, fmt::format(".consuming-{}", platform::process_id()));
    fs::rename(target, consuming, ec);
    if (ec) return std::nullopt;

    auto bytes = core::read_regular_file(consuming, HANDOFF_MAX_FILE_BYTES);
    // Removed before the read is judged, so a refused file goes too. The outcome is not checked: a
    // leftover under the consuming name is not found at the target's name again.
    fs::remove(consuming, ec);
    if (!bytes) return std::nullopt;
    auto record = parse_window_handoff(*bytes);
    if (!record || !window_handoff_is_valid(*record, running_version, now_unix))
        return std::nullopt;
    return std::move(*record);
}

}  // namespace halvoran::core
