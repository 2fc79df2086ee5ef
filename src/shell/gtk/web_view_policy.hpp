#pragma once
// The web view's policies: where it may navigate, the way back, what happens to new windows,
// responses it cannot show, downloads and permission requests.

#include <webkit2/webkit2.h>

#include "shell/app_context.hpp"

namespace quorvel::shell::gtk {

// Connects the policies to `view`.
void apply_web_view_policy(WebKitWebView* view, const AppContext& context);

}  // namespace quorvel::shell::gtk
