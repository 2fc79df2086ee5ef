#pragma once
// Popup menus take the desktop's pointer and keyboard while they are open, so one opens only as
// the answer to the user's own input: a press in the window or a click on a tray icon, a moment
// before. Each input opens at most one, and none opens while another is still shown.

#include <chrono>
#include <optional>

#include "util/result.hpp"

namespace quorvel::shell {

class PopupGate {
public:
    using Clock = std::chrono::steady_clock;
    // Long enough for a page's handler of the press to ask for its menu on a loaded machine,
    // short enough that a press long ago is not taken for consent; as long as browsers let a
    // page use a click for what only a click may do.
    static constexpr Clock::duration kInputLifetime = std::chrono::seconds(5);

    void user_input(Clock::time_point at) { input_ = at; }

    // Takes the latest input for a popup, or says why none may open.
    Result<void> open(Clock::time_point now, bool another_shown);

private:
    std::optional<Clock::time_point> input_;
};

}  // namespace quorvel::shell
