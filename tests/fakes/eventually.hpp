#pragma once
// For state that nothing signals to the test (a sound server's list, a detached task's end):
// checks the condition until it holds or the deadline passes.

#include <chrono>
#include <thread>

namespace quorvel::testing {

template <class Predicate>
bool eventually(Predicate condition, std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace quorvel::testing
