#pragma once
// GLib, GTK and WebKit call back through C frames that cannot unwind: every callback of ours
// runs its work inside this guard, so that a failure is logged instead of ending the process.

#include <exception>
#include <string_view>

namespace quorvel::shell::gtk {

void log_callback_failure(std::string_view where, std::string_view what) noexcept;

template <class Work>
void guard_callback(std::string_view where, Work&& work) noexcept {
    try {
        work();
    } catch (const std::exception& e) {
        log_callback_failure(where, e.what());
    } catch (...) {
        log_callback_failure(where, "unknown failure");
    }
}

}  // namespace quorvel::shell::gtk
