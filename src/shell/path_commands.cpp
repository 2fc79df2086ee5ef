// Path queries for the page, and the desktop's folders by name.

#include <array>

#include "shell/command_args.hpp"
#include "shell/core_commands.hpp"
#include "shell/path_text.hpp"

namespace quorvel::shell {
namespace {

using nlohmann::json;

// The app's own folders sit in the desktop's, named by the app's identifier.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kAppFolders = {{
    {"app-config", "config"},
    {"app-data", "data"},
    {"app-local-data", "data"},
    {"app-cache", "cache"},
    {"app-log", "state"},
}};

// The app's own names are tried first: "app-log" becomes the host's "state" folder with the app's
// identifier below it. Any other name goes to the host as it is.
Result<std::string> base_directory(CoreState& s, std::string_view name) {
    for (const auto& [app_folder, desktop_folder] : kAppFolders) {
        if (name != app_folder) continue;
        auto base = s.host.base_directory(desktop_folder);
        // Leaves the loop for the lookup below, which asks the host for the "app-" name itself and
        // fails if it has none.
        if (!base) break;
        return path_text::join({*base, s.context.identifier});
    }
    if (auto base = s.host.base_directory(name)) return *base;
    return fail("unknown base directory: " + std::string(name));
}

// A path given with a base directory stays inside it.
bool stays_below(std::string_view path) {
    if (path_text::is_absolute(path)) return false;
    auto normal = path_text::normalize(path);
    // Judged after normalizing, so that inner ".." parts count: "a/../b" becomes "b" and passes,
    // "a/../../b" becomes "../b" and does not. A name that merely begins with dots, such as "..b",
    // passes, and so does an empty path, which becomes ".".
    return normal != ".." && !normal.starts_with("../");
}

// Each handler checks its arguments first and hands a failure back unchanged. The array's size is
// written out, so it has to grow with the table; a size above the number of entries would leave
// blank commands at the end.
constexpr std::array<CoreCommand, 8> kPath = {{
    {"core:path:basename",
     [](CoreState&, const json& args) -> Result<json> {
         auto path = args::text(args, "path");
         if (!path) return path.failure();
         // Without "ext" the suffix is empty and nothing is cut off; with ".txt", "a/b.txt" gives
         // "b".
         auto name = path_text::basename(path.value(), args::optional_text(args, "ext").value_or(""));
         if (!name) return fail("Couldn't get the basename");
         return json(*name);
     }},
    {"core:path:dirname",
     [](CoreState&, const json& args) -> Result<json> {
         auto path = args::text(args, "path");
         if (!path) return path.failure();
         auto parent = path_text::dirname(path.value());
         // Only an empty path or the root ends here; a lone "a" succeeds with "" as its parent.
         if (!parent) return fail("Couldn't get the parent directory");
         return json(*parent);
     }},
    {"core:path:extname",
     [](CoreState&, const json& args) -> Result<json> {
         auto path = args::text(args, "path");
         if (!path) return path.failure();
         auto ext = path_text::extname(path.value());
         if (!ext) return fail("Couldn't get the extension of the file");
         return json(*ext);
     }},
    {"core:path:is_absolute",
     [](CoreState&, const json& args) -> Result<json> {
         auto path = args::text(args, "path");
         if (!path) return path.failure();
         return json(path_text::is_absolute(path.value()));
     }},
    {"core:path:normalize",
     [](CoreState&, const json& args) -> Result<json> {
         auto path = args::text(args, "path");
         if (!path) return path.failure();
         return json(path_text::normalize(path.value()));
     }},
    {"core:path:join",
     [](CoreState&, const json& args) -> Result<json> {
         auto paths = args::texts(args, "paths");
         if (!paths) return paths.failure();
         return json(path_text::join(paths.value()));
     }},
    {"core:path:resolve",
     [](CoreState& s, const json& args) -> Result<json> {
         auto paths = args::texts(args, "paths");
         if (!paths) return paths.failure();
         // The current directory counts only until the first absolute part, which replaces all
         // that came before it.
         return json(path_text::resolve(s.host.current_directory(), paths.value()));
     }},
    {"core:path:resolve_directory",
     [](CoreState& s, const json& args) -> Result<json> {
         auto name = args::text(args, "directory");
         if (!name) return name.failure();
         auto base = base_directory(s, name.value());
         if (!base) return base.failure();
         auto path = args::optional_text(args, "path").value_or("");
         // Has to come before the join, which folds ".." into the base: "/home/u/.config" with
         // "../x" would give "/home/u/x".
         if (!stays_below(path)) return fail("the path must stay inside the base directory: " + path);
         // An empty path is skipped by the join, so the answer is then the base directory itself.
         return json(path_text::join({base.value(), path}));
     }},
}};

}  // namespace

// The span refers to the constant table, which lives as long as the program, so callers may keep
// it.
std::span<const CoreCommand> path_commands() { return kPath; }

}  // namespace quorvel::shell
