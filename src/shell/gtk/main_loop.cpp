#include "shell/gtk/main_loop.hpp"

#include <glib.h>

#include "shell/gtk/callback_guard.hpp"

namespace quorvel::shell::gtk {

void post_to_main(std::function<void()> work) {
    // Always through an idle source, never run in place (as g_main_context_invoke would on the
    // main thread), so that work posted from different threads keeps one order.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            guard_callback("work on the main loop", *static_cast<std::function<void()>*>(data));
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace quorvel::shell::gtk
