#pragma once
// Loaded recognizers kept for reuse: loading the model takes about a second, so a stream
// takes an idle one when there is one and gives it back when it ends.

#include <memory>
#include <mutex>
#include <vector>

#include "recognizer.hpp"
#include "util/result.hpp"

namespace quorvel::devserver {

class RecognizerPool;

// A recognizer on loan; it goes back to its pool, reset, when the lease ends.
class RecognizerLease {
public:
    RecognizerLease(RecognizerPool& pool, std::unique_ptr<Recognizer> recognizer)
        : pool_(&pool), recognizer_(std::move(recognizer)) {}
    RecognizerLease(RecognizerLease&&) = default;
    RecognizerLease& operator=(RecognizerLease&&) = delete;
    ~RecognizerLease();
    Recognizer& operator*() { return *recognizer_; }
    Recognizer* operator->() { return recognizer_.get(); }

private:
    RecognizerPool* pool_;
    std::unique_ptr<Recognizer> recognizer_;
};

class RecognizerPool {
public:
    RecognizerPool(ModelPaths model, std::size_t max_idle) : model_(std::move(model)), max_idle_(max_idle) {}

    // Blocks while a model loads; call it off the network threads.
    Result<RecognizerLease> take();
    // Loads one recognizer ahead of the first stream.
    Result<void> warm_up();

private:
    friend class RecognizerLease;
    void give_back(std::unique_ptr<Recognizer> recognizer);

    const ModelPaths model_;
    const std::size_t max_idle_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Recognizer>> idle_;
};

}  // namespace quorvel::devserver
