#pragma once
// Image decoding away from the window's thread. A loader that loops or crawls on crafted bytes
// then holds a thread of its own, never the window: the caller waits a bounded time and is
// refused past it, and while a few such decoders are still running no new one starts.

#include <chrono>
#include <functional>

#include "shell/shell_host.hpp"
#include "util/result.hpp"

namespace quorvel::shell::pixbuf {

inline constexpr std::chrono::milliseconds kDecodeDeadline{2000};
// Decoders past their deadline that may still run at once; each holds its bytes and a thread.
inline constexpr int kMaxOverdueDecoders = 4;

using Decode = std::function<Result<Image>()>;

// Runs `decode` on a new thread and answers its result, or a refusal when it has not finished
// within `deadline` (the thread is then left to end by itself).
Result<Image> decode_off_thread(Decode decode, std::chrono::milliseconds deadline = kDecodeDeadline);

// Decoders that ran past their deadline and have not ended yet.
int overdue_decoders();

}  // namespace quorvel::shell::pixbuf
