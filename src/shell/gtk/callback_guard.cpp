#include "shell/gtk/callback_guard.hpp"

#include <cstdio>

#include "logging/log.hpp"

namespace quorvel::shell::gtk {

void log_callback_failure(std::string_view where, std::string_view what) noexcept {
    try {
        logging::target("shell").error("{} failed: {}", where, what);
    } catch (...) {
        // Logging itself failed (out of memory): standard error is what is left.
        std::fprintf(stderr, "%.*s failed\n", static_cast<int>(where.size()), where.data());
    }
}

}  // namespace quorvel::shell::gtk
