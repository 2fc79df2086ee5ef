#pragma once
// Where the window may go. Its own content and the authentication service's accounts open in
// it; any other web address opens in the user's browser instead and the window stays where it
// is; everything else (files, custom schemes) goes nowhere.

#include <string_view>

#include "shell/app_context.hpp"

namespace quorvel::shell {

enum class Navigation {
    stay,          // load it in the web view
    open_outside,  // hand it to the desktop's browser, keep the view where it is
    refuse,        // neither
};

// Any navigation of the view, and a request for a new window (which the shell never opens; it
// loads an address that stays in the view itself). Documents the page makes itself (about:,
// data:, blob:) stay, for its frames; a web address in a frame has already passed the content
// policy, which lets frames load only the app's own content.
Navigation decide_navigation(const AppContext& context, std::string_view address);

// True when `host` is `pattern` or, for a "*.suffix" pattern, one or more labels before it.
bool host_matches(std::string_view host, std::string_view pattern);

}  // namespace quorvel::shell
