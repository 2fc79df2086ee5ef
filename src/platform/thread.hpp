#pragma once
// Threads with a chosen stack size, which the standard thread class cannot ask for.

#include <cstddef>
#include <functional>

#include "util/result.hpp"

namespace quorvel::platform {

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it to finish.
Result<void> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace quorvel::platform
