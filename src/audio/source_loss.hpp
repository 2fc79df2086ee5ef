#pragma once
// The notice that a running source has stopped by itself, handed from the backend's thread
// (a stream's error callback or delegate) to the source's own loop, which the report wakes.
// The first report wins; later ones add nothing.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/loop_wake.hpp"
#include "platform/system_audio.hpp"

namespace quorvel::audio {

struct Loss {
    std::string reason;
    std::chrono::steady_clock::time_point at;
};

class SourceLoss final : public platform::StreamDelegate {
public:
    explicit SourceLoss(std::weak_ptr<LoopWake> wake) : wake_(std::move(wake)) {}

    // Any thread; takes only this object's lock, never held across a call out.
    void report(const std::string& reason);
    void did_stop_with_error(const std::string& error) override { report(error); }

    std::optional<Loss> lost() const;

private:
    std::weak_ptr<LoopWake> wake_;  // the backend may report after the loop has ended
    mutable std::mutex lock_;
    std::optional<Loss> loss_;
};

}  // namespace quorvel::audio
