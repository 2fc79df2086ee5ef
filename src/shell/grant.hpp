#pragma once
// Which content may call commands at all, and which of the shell's own commands it may call.

#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

namespace quorvel::shell {

// nullopt for a name that is not a shell command; otherwise whether the grant covers it. The
// grant covers every shell command this shell answers (the default core sets, which change
// neither the window nor the web view nor the app); any other name of a shell command, whether
// this shell has it or not (setters, the logging sink's own), gets the shell's refusal rather
// than "not found".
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
