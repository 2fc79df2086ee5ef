#pragma once
// The window's web session: cookies and site storage kept between runs, private to the user.

#include <webkit2/webkit2.h>

#include "shell/app_context.hpp"

namespace quorvel::shell::gtk {

// A web context whose data (cookies in SQLite, local storage, IndexedDB, caches) lives in the
// user's data and cache folders named for the app's identifier, readable by the user alone. A
// saved cookie file that cannot be read is set aside and the session starts empty; nothing here
// stops the app. The context lives as long as the process.
WebKitWebContext* open_web_session(const AppContext& context);

}  // namespace quorvel::shell::gtk
