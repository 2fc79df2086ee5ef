/*
 * Answers path queries by cutting and joining strings. The cutting ones trim trailing slashes
 * first, and the extension is taken from the basename; join and resolve put slashes between their
 * parts and leave the clean-up to normalize.
 */
#include "shell/path_text.hpp"

#include <filesystem>

namespace quorvel::shell::path_text {
namespace {

// Stops at one character, so "///" becomes "/" and the root is never lost.
std::string_view without_trailing_slashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}

}  // namespace

std::optional<std::string> basename(std::string_view path, std::string_view ext) {
    path = without_trailing_slashes(path);
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    // A name equal to the suffix stays whole: ".txt" without ".txt" would be empty.
    if (!ext.empty() && name.size() > ext.size() && name.ends_with(ext)) name.remove_suffix(ext.size());
    return std::string(name);
}

std::optional<std::string> dirname(std::string_view path) {
    path = without_trailing_slashes(path);
    if (path.empty() || path == "/") return std::nullopt;
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::string();
    // For "/a" the slash itself is kept as the parent; for "a//b" the second trim turns "a/" into
    // "a".
    auto parent = without_trailing_slashes(path.substr(0, slash == 0 ? 1 : slash));
    return std::string(parent);
}

std::optional<std::string> extname(std::string_view path) {
    auto name = basename(path);
    if (!name) return std::nullopt;
    auto dot = name->rfind('.');
    // "a.tar.gz" gives "gz"; ".profile" and "a." have no extension.
    if (dot == std::string::npos || dot == 0 || dot + 1 == name->size()) return std::nullopt;
    return name->substr(dot + 1);
}

bool is_absolute(std::string_view path) { return path.starts_with('/'); }

std::string normalize(std::string_view path) {
    std::string normal = std::filesystem::path(std::string(path)).lexically_normal().string();
    normal = std::string(without_trailing_slashes(normal));
    return normal.empty() ? "." : normal;
}

std::string join(const std::vector<std::string>& parts) {
    std::string joined;
    for (const auto& part : parts) {
        // An empty part adds no slash, so {"", "a"} stays the relative "a" and does not become
        // "/a".
        if (part.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += part;
    }
    return normalize(joined);
}

std::string resolve(std::string_view base, const std::vector<std::string>& parts) {
    std::string resolved(base);
    for (const auto& part : parts) {
        if (part.empty()) continue;
        resolved = is_absolute(part) ? part : resolved + "/" + part;
    }
    return normalize(resolved);
}

}  // namespace quorvel::shell::path_text
