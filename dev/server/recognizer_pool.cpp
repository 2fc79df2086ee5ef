/*
 * Lends out one recognizer per lease: take() prefers an idle one and otherwise loads the model,
 * and the lease's destructor hands it back.
 */
#include "recognizer_pool.hpp"

namespace quorvel::devserver {

RecognizerLease::~RecognizerLease() {
    // A moved-from lease holds null and returns nothing.
    if (recognizer_) pool_->give_back(std::move(recognizer_));
}

Result<RecognizerLease> RecognizerPool::take() {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            auto recognizer = std::move(idle_.back());
            idle_.pop_back();
            return RecognizerLease(*this, std::move(recognizer));
        }
    }
    // Loading runs outside the lock, so other streams can still take or return recognizers
    // meanwhile.
    auto created = Recognizer::create(model_);
    if (!created) return fail(created.error());
    return RecognizerLease(*this, std::move(created).value());
}

Result<void> RecognizerPool::warm_up() {
    auto lease = take();
    if (!lease) return fail(lease.error());
    return {};
}

void RecognizerPool::give_back(std::unique_ptr<Recognizer> recognizer) {
    recognizer->reset();
    std::lock_guard lock(mutex_);
    if (idle_.size() < max_idle_) idle_.push_back(std::move(recognizer));
}

}  // namespace quorvel::devserver
