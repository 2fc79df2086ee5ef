/*
 * Stores a source's first loss with its time and wakes the loop that reads it.
 */
#include "audio/source_loss.hpp"

namespace quorvel::audio {

void SourceLoss::report(const std::string& reason) {
    {
        std::lock_guard guard(lock_);
        if (loss_) return;
        loss_ = Loss{reason, std::chrono::steady_clock::now()};
    }
    // Follows the store, so the woken loop finds the loss.
    if (auto wake = wake_.lock()) wake->wake();
}

std::optional<Loss> SourceLoss::lost() const {
    std::lock_guard guard(lock_);
    return loss_;
}

}  // namespace quorvel::audio
