#pragma once
// Which content may call commands at all, and which of the shell's own commands it may call.

#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

namespace quorvel::shell {

// The shell's own commands. Those not granted exist so that the page gets the shell's refusal
// rather than "not found"; none of them has a handler.
namespace core_command {
inline constexpr std::string_view kAppName = "core:app:name";
inline constexpr std::string_view kAppVersion = "core:app:version";
inline constexpr std::string_view kListen = "core:event:listen";
inline constexpr std::string_view kUnlisten = "core:event:unlisten";
inline constexpr std::string_view kInnerSize = "core:window:inner_size";
inline constexpr std::string_view kIsMaximized = "core:window:is_maximized";
inline constexpr std::string_view kToggleMaximize = "core:window:toggle_maximize";
inline constexpr std::string_view kSetSize = "core:window:set_size";
inline constexpr std::string_view kSetPosition = "core:window:set_position";
inline constexpr std::string_view kClose = "core:window:close";
inline constexpr std::string_view kLogWrite = "core:log:write";
}  // namespace core_command

// nullopt for a name that is not a shell command; otherwise whether the grant covers it.
std::optional<bool> core_command_granted(std::string_view name);

struct Grant {
    std::string window = "main";
    boost::urls::url own_content;  // pages at or below this address are the app's own

    // True for a call from window `window_label` showing `page`.
    bool covers(std::string_view window_label, std::string_view page) const;
};

// scheme://host[:port] of an address.
std::string origin_of(const boost::urls::url_view_base& url);

// Same scheme, host and port, and a path at or below the address's path.
bool is_at_or_below(const boost::urls::url_view_base& page, const boost::urls::url_view_base& address);

}  // namespace quorvel::shell
