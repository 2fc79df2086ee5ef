#pragma once
// Where the window may go. Any web page loads in it (only the app's own content gets commands,
// which the grant decides); other schemes go nowhere. A new window is never opened in the view:
// WebKit does not tell which frame asked for it, so loading it at the top would lift a sandboxed
// frame's limits. A web address goes to the desktop's browser instead (on the user's input
// only, which the view decides); anything else is refused.

#include <string_view>

#include "shell/app_context.hpp"

namespace quorvel::shell {

enum class Navigation {
    stay,          // load it in the web view
    open_outside,  // hand it to the desktop's browser, keep the view where it is
    refuse,        // neither
};

// A navigation of the top frame or of a frame. Documents the page makes itself (about:, data:,
// blob:) stay, for its frames (WebKit itself keeps a page from sending the top frame to a
// data: address); a web address in a frame of the app's page has already passed the content
// policy.
Navigation decide_navigation(std::string_view address);

// A request for a new window: open_outside for a web address, refuse for anything else.
Navigation decide_new_window(std::string_view address);

}  // namespace quorvel::shell
