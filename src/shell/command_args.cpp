/*
 * Reads single fields from a command's JSON arguments by strict type, without converting strings
 * or fractions to numbers. The readers look a field up through one helper, whole numbers pass a
 * second one, and range checks come before any narrowing cast. A missing field and one of the
 * wrong type give the same error.
 */
#include "shell/command_args.hpp"

#include <limits>

namespace quorvel::shell::args {
namespace {

// The pointer leads into args and is good only while args lives unchanged. Arguments that are not
// an object count as having no fields; a field holding null is found and then fails the caller's
// type test.
const nlohmann::json* field(const nlohmann::json& args, const char* key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

// A whole number from 0 up, however the reader stored it.
std::optional<std::uint64_t> natural(const nlohmann::json& value) {
    // Unsigned goes first because is_number_integer is true for it as well, and a value above the
    // int64 range could turn negative in the second test. 5 passes whether stored signed or
    // unsigned; -1 and 5.0 do not.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
    return std::nullopt;
}

Error wrong(const char* key, const char* what) {
    return fail(std::string("invalid args `") + key + "`: expected " + what);
}

}  // namespace

Result<std::string> text(const nlohmann::json& args, const char* key) {
    auto value = field(args, key);
    if (!value || !value->is_string()) return wrong(key, "a string");
    return value->get<std::string>();
}

std::optional<std::string> optional_text(const nlohmann::json& args, const char* key) {
    auto value = field(args, key);
    // A value of the wrong type is treated like a missing one, so the caller gets no error for it.
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

Result<std::uint64_t> id(const nlohmann::json& args, const char* key) {
    auto value = field(args, key);
    auto number = value ? natural(*value) : std::nullopt;
    if (!number) return wrong(key, "a resource id");
    return *number;
}

Result<std::vector<std::string>> texts(const nlohmann::json& args, const char* key) {
    auto value = field(args, key);
    if (!value || !value->is_array()) return wrong(key, "an array of strings");
    std::vector<std::string> out;
    for (const auto& item : *value) {
        // One wrong item refuses the whole array; an empty array is valid and gives an empty list.
        if (!item.is_string()) return wrong(key, "an array of strings");
        out.push_back(item.get<std::string>());
    }
    return out;
}

Result<std::vector<std::uint8_t>> bytes(const nlohmann::json& args, const char* key) {
    return bytes_value(field(args, key), key);
}

Result<std::vector<std::uint8_t>> bytes_value(const nlohmann::json* value, const char* key) {
    if (!value || !value->is_array()) return wrong(key, "an array of bytes");
    std::vector<std::uint8_t> out;
    out.reserve(value->size());
    for (const auto& item : *value) {
        auto number = natural(item);
        // The range is checked before the cast, which would otherwise wrap 256 to 0.
        if (!number || *number > 255) return wrong(key, "an array of bytes");
        out.push_back(static_cast<std::uint8_t>(*number));
    }
    return out;
}

Result<int> dimension(const nlohmann::json& args, const char* key) {
    auto value = field(args, key);
    auto number = value ? natural(*value) : std::nullopt;
    // Zero is refused, and the upper bound makes the cast to int lossless.
    if (!number || *number == 0 || *number > 16384) return wrong(key, "a size from 1 to 16384");
    return static_cast<int>(*number);
}

Result<bool> flag(const nlohmann::json& args, const char* key) {
    auto value = field(args, key);
    if (!value || !value->is_boolean()) return wrong(key, "a boolean");
    return value->get<bool>();
}

Result<std::size_t> position(const nlohmann::json& args, const char* key) {
    auto value = field(args, key);
    auto number = value ? natural(*value) : std::nullopt;
    // The 32-bit bound lets the value fit std::size_t even where that has 32 bits: 4294967295
    // passes, 4294967296 is refused.
    if (!number || *number > std::numeric_limits<std::uint32_t>::max()) return wrong(key, "a position");
    return static_cast<std::size_t>(*number);
}

}  // namespace quorvel::shell::args
