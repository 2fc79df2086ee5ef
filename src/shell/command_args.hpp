#pragma once
// Reading the arguments of a shell command: each field by name and type, or a text that says
// which one is missing or wrong.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace quorvel::shell::args {

Result<std::string> text(const nlohmann::json& args, const char* key);
std::optional<std::string> optional_text(const nlohmann::json& args, const char* key);
Result<std::uint64_t> id(const nlohmann::json& args, const char* key);
Result<std::vector<std::string>> texts(const nlohmann::json& args, const char* key);
// An array of numbers 0..255.
Result<std::vector<std::uint8_t>> bytes(const nlohmann::json& args, const char* key);
// The same for a value itself (none: missing), named `key` in the error.
Result<std::vector<std::uint8_t>> bytes_value(const nlohmann::json* value, const char* key);
Result<int> dimension(const nlohmann::json& args, const char* key);
Result<bool> flag(const nlohmann::json& args, const char* key);
// A place in a list: a whole number from 0 up.
Result<std::size_t> position(const nlohmann::json& args, const char* key);

}  // namespace quorvel::shell::args
