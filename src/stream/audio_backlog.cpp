/*
 * Keeps a byte count in step with a queue of chunks, so the bound is tested without walking the
 * queue.
 */
#include "stream/audio_backlog.hpp"

#include <utility>

namespace quorvel::stream {

AudioBacklog::AudioBacklog(std::size_t limit_bytes) : limit_(limit_bytes) {}

void AudioBacklog::push_back(audio::AudioChunk chunk) {
    bytes_ += chunk.size();
    chunks_.push_back(std::move(chunk));
    // With a limit of 10, chunks of 6 and 6 make 12: the first goes, 6 remain. A chunk over the
    // limit drops itself too.
    while (bytes_ > limit_ && !chunks_.empty()) {
        bytes_ -= chunks_.front().size();
        dropped_ += chunks_.front().size();
        chunks_.pop_front();
    }
}

void AudioBacklog::push_front(audio::AudioChunk chunk) {
    bytes_ += chunk.size();
    chunks_.push_front(std::move(chunk));
}

std::optional<audio::AudioChunk> AudioBacklog::pop_front() {
    if (chunks_.empty()) return std::nullopt;
    auto chunk = std::move(chunks_.front());
    chunks_.pop_front();
    bytes_ -= chunk.size();
    return chunk;
}

std::size_t AudioBacklog::take_dropped_bytes() { return std::exchange(dropped_, 0); }

}  // namespace quorvel::stream
