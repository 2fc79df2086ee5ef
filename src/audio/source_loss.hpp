#pragma once
// The notice that a running source has stopped by itself, handed from the backend's thread
// (a stream's error callback or delegate) to the source's own loop, which looks at it on its
// next poll. The first report wins; later ones add nothing.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "platform/system_audio.hpp"

namespace quorvel::audio {

struct Loss {
    std::string reason;
    std::chrono::steady_clock::time_point at;
};

class SourceLoss final : public platform::StreamDelegate {
public:
    // Any thread; takes only this object's lock, never held across a call out.
    void report(const std::string& reason);
    void did_stop_with_error(const std::string& error) override { report(error); }

    std::optional<Loss> lost() const;

private:
    mutable std::mutex lock_;
    std::optional<Loss> loss_;
};

}  // namespace quorvel::audio
