/*
 * Opens a popup against the stored input if that is recent enough, and uses it up only on success;
 * a refusal leaves it for a later try.
 */
#include "shell/popup_gate.hpp"

namespace quorvel::shell {

Result<void> PopupGate::open(Clock::time_point now, bool another_shown) {
    if (another_shown) return fail("a popup menu is already open");
    if (!input_ || now < *input_ || now - *input_ > kInputLifetime) {
        return fail("a popup menu opens only right after the user's input in the window");
    }
    input_.reset();
    return {};
}

}  // namespace quorvel::shell
