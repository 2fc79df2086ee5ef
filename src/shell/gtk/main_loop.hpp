#pragma once
// Work for the GTK main thread, from any thread. Items run in the order they were posted.

#include <functional>

namespace quorvel::shell::gtk {

void post_to_main(std::function<void()> work);

}  // namespace quorvel::shell::gtk
