#include "util/untrusted_json.hpp"

#include <string>

#include <fmt/format.h>

namespace quorvel::json {
namespace {

using Json = nlohmann::json;
using DomBuilder = nlohmann::detail::json_sax_dom_parser<Json>;

// Builds the value as nlohmann's own reader does, and stops the parse at the first array or
// object that would go deeper than allowed. The parser itself keeps its state on the heap.
class DepthLimitedBuilder {
public:
    DepthLimitedBuilder(Json& result, int max_depth) : builder_(result, /*allow_exceptions=*/false), max_(max_depth) {}

    bool null() { return builder_.null(); }
    bool boolean(bool value) { return builder_.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return builder_.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return builder_.number_unsigned(value); }
    bool number_float(Json::number_float_t value, const Json::string_t& text) {
        return builder_.number_float(value, text);
    }
    bool string(Json::string_t& value) { return builder_.string(value); }
    bool binary(Json::binary_t& value) { return builder_.binary(value); }
    bool start_object(std::size_t size) { return deeper() && builder_.start_object(size); }
    bool key(Json::string_t& value) { return builder_.key(value); }
    bool end_object() {
        --depth_;
        return builder_.end_object();
    }
    bool start_array(std::size_t size) { return deeper() && builder_.start_array(size); }
    bool end_array() {
        --depth_;
        return builder_.end_array();
    }
    bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
        return builder_.parse_error(position, last_token, ex);
    }

    bool too_deep() const { return too_deep_; }

private:
    bool deeper() {
        if (++depth_ <= max_) return true;
        too_deep_ = true;
        return false;
    }

    DomBuilder builder_;
    int max_;
    int depth_ = 0;
    bool too_deep_ = false;
};

}  // namespace

std::string too_long_text(std::size_t max_bytes) { return fmt::format("it is longer than {} bytes", max_bytes); }

Result<Json> parse_untrusted(std::string_view text, const Limits& limits) {
    if (text.size() > limits.max_bytes) return fail(too_long_text(limits.max_bytes));
    Json value;
    DepthLimitedBuilder builder(value, limits.max_depth);
    bool parsed = false;
    try {
        parsed = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, /*strict=*/true);
    } catch (const std::exception&) {
        // Only the reader's own failures can land here; the builder does not throw.
        parsed = false;
    }
    if (builder.too_deep()) return fail(fmt::format("it is nested deeper than {} levels", limits.max_depth));
    if (!parsed) return fail("it is not JSON");
    return value;
}

}  // namespace quorvel::json
