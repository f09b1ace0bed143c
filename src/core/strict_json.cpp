#include "core/strict_json.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/clip_echo.h"

namespace halvoran::core {
namespace {

using json = nlohmann::json;

// Builds the document from SAX events. Returning false from an event ends the parse at once, so
// a refused key or depth leaves the rest of the text unread. The parser itself keeps its state on
// the heap, and so does this builder: no recursion, whatever the input.
class StrictBuilder {
  public:
    explicit StrictBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(json::number_integer_t value) { return put(value); }
    bool number_unsigned(json::number_unsigned_t value) { return put(value); }
    bool number_float(json::number_float_t value, const std::string&) { return put(value); }
    bool string(json::string_t& value) { return put(std::move(value)); }
    bool binary(json::binary_t& value) { return put(json::binary(std::move(value))); }

    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(json::string_t& name) {
        if (open_.back()->contains(name)) {
            error_ = fmt::format("repeated key {}", clip_echo(name));
            return false;
        }
        key_ = std::move(name);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        if (error_.empty()) error_ = "not valid JSON";
        return false;
    }

    json& document() { return document_; }
    const std::string& error() const { return error_; }

  private:
    // Places a value where the parse is: the whole document, the next array element or the
    // member named by the last key. Answers where it now lives.
    json* place(json value) {
        if (open_.empty()) {
            document_ = std::move(value);
            return &document_;
        }
        json& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        json& member = parent[key_];
        member = std::move(value);
        return &member;
    }

    bool put(json value) {
        place(std::move(value));
        return true;
    }

    bool open(json container) {
        if (open_.size() >= max_depth_) {
            error_ = fmt::format("nested deeper than {} levels", max_depth_);
            return false;
        }
        // Only the newest element of an open array grows while it is open, so the pointers to
        // the open containers stay valid.
        open_.push_back(place(std::move(container)));
        return true;
    }

    bool close() {
        open_.pop_back();
        return true;
    }

    std::size_t max_depth_;
    json document_;
    std::vector<json*> open_;
    json::string_t key_;
    std::string error_;
};

}  // namespace

std::expected<json, std::string> parse_without_repeated_keys(std::string_view text,
                                                             std::size_t max_depth) {
    StrictBuilder builder(max_depth);
    const bool parsed =
        json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                        /*strict=*/true);
    if (!parsed) {
        return std::unexpected(builder.error().empty() ? std::string("not valid JSON")
                                                       : builder.error());
    }
    return std::move(builder.document());
}

}  // namespace halvoran::core
