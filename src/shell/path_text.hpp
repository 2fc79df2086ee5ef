#pragma once
// Path queries on text alone, as the page asks for them: POSIX paths, nothing on disk is read.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::shell::path_text {

// The last component, trailing slashes ignored; without `ext` when it ends with it.
std::optional<std::string> basename(std::string_view path, std::string_view ext = {});
// All but the last component; "" for a single relative component.
std::optional<std::string> dirname(std::string_view path);
// After the last dot of the last component, unless the dot is its first character.
std::optional<std::string> extname(std::string_view path);
bool is_absolute(std::string_view path);
// "." and ".." resolved, repeated and trailing slashes dropped; "." for nothing left.
std::string normalize(std::string_view path);
std::string join(const std::vector<std::string>& parts);
// From `base` (absolute), each absolute part starting over.
std::string resolve(std::string_view base, const std::vector<std::string>& parts);

}  // namespace quorvel::shell::path_text
