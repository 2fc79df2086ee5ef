/*
 * Far-end chunks are queued by time, and near-end chunks drive the work. For each near frame the
 * canceller first gets the far frames or silence due by then, then yields a strong and a gentle
 * version; the levels choose between them, and recent far-end sound decides whether that choice or
 * the microphone's own frame goes out. The time of the last far frame given links both sides: it
 * marks which arriving far audio is too late and how much silence is due. After the last near
 * chunk, a flush returns what is still held.
 */
#include "audio/echo_aligner.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace quorvel::audio {

namespace {

using platform::kEchoFrameSamples;
using platform::mean_square;

constexpr auto span_of = span_of_samples;
constexpr auto kFrame = span_of(kEchoFrameSamples);

// One sample lasts 62500 ns, so 10 ms gives 160. A negative duration would wrap to a huge count,
// so far() checks the sign before converting a difference of times.
std::size_t samples_in(CaptureClock::duration d) {
    return static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 62500);
}

}  // namespace

// The lag is capped one sample short of a frame, because near() cuts that many samples off a
// single frame. The canceller is held by reference and must outlive this object.
EchoAligner::EchoAligner(platform::EchoCanceller& canceller, EchoAlignerOptions options)
    : canceller_(canceller),
      options_(options),
      far_timeline_(options.timeline),
      lag_(std::min(canceller.latency(), kEchoFrameSamples - 1)),
      near_timeline_(options.timeline) {}

void EchoAligner::far(const TimedSamples& chunk) {
    const auto& samples = chunk.samples;
    if (samples.empty()) return;
    const auto placed = far_timeline_.place(chunk.first_sample_at, samples.size());
    if (placed.restarted) {
        far_.clear();
        // The old feed time means nothing on the new timeline: kept, it could make all new audio
        // look late, or call for silence across the whole jump.
        last_fed_at_.reset();
    }
    // A gap the timeline took is silence; a timeline that moved earlier takes what waits with it.
    if (placed.moved > CaptureClock::duration::zero()) far_.insert(far_.end(), samples_in(placed.moved), 0);
    // Counted back from the new chunk: with 320 samples waiting, the front lies 20 ms before it.
    far_at_ = placed.at - span_of(far_.size());
    far_.insert(far_.end(), samples.begin(), samples.end());

    // What is for a time the canceller has had silence for came too late to matter.
    if (last_fed_at_ && far_at_ < *last_fed_at_ + kFrame) {
        // If the last frame given began at 100 ms, it covers up to 110 ms; a queue starting at 105
        // ms loses its first 80 samples.
        const std::size_t drop = std::min(far_.size(), samples_in(*last_fed_at_ + kFrame - far_at_));
        far_.erase(far_.begin(), far_.begin() + static_cast<std::ptrdiff_t>(drop));
        far_at_ += span_of(drop);
    }
    const std::size_t cap = samples_in(options_.max_ahead);
    if (far_.size() > cap) {
        const std::size_t drop = far_.size() - cap;
        far_.erase(far_.begin(), far_.begin() + static_cast<std::ptrdiff_t>(drop));
        far_at_ += span_of(drop);
    }
}

// With a lead of 140 ms and a near end at 1000 ms, this holds until the far end reaches 1140 ms,
// or until it has fallen more than the live limit behind the present.
bool EchoAligner::waiting_for_far(CaptureClock::time_point near_end, CaptureClock::time_point now) const {
    if (!far_timeline_.started()) return false;
    const auto far_end_at = far_timeline_.end();
    if (now - far_end_at > options_.live) return false;
    return far_end_at < near_end + options_.lead;
}

void EchoAligner::give_far(std::span<const std::int16_t, kEchoFrameSamples> frame, CaptureClock::time_point at) {
    canceller_.analyze_far(frame);
    last_fed_at_ = at;
    // Searching from the back finds the last audible sample, so the hold counts from where the
    // sound stopped. One such sample makes the whole frame count towards the audible total.
    auto loud = std::find_if(frame.rbegin(), frame.rend(),
                             [limit = options_.audible](std::int16_t s) { return std::abs(int{s}) > limit; });
    if (loud != frame.rend()) {
        heard_at_ = at + span_of(kEchoFrameSamples - 1 - static_cast<std::size_t>(loud - frame.rbegin()));
        far_heard_ += kFrame;
    }
}

void EchoAligner::feed_far_until(CaptureClock::time_point at) {
    std::array<std::int16_t, kEchoFrameSamples> frame{};
    while (far_.size() >= kEchoFrameSamples && far_at_ <= at) {
        const bool stale = far_at_ + kFrame < at - CaptureClock::duration(options_.max_lag);
        if (!stale) {
            std::copy_n(far_.begin(), kEchoFrameSamples, frame.begin());
            give_far(frame, far_at_);
        }
        far_.erase(far_.begin(), far_.begin() + kEchoFrameSamples);
        far_at_ += kFrame;
    }
    // Nothing (yet) for this time: silence keeps the canceller's far end in step with its near end.
    frame.fill(0);
    while (last_fed_at_ && *last_fed_at_ + kFrame <= at) give_far(frame, *last_fed_at_ + kFrame);
}

bool EchoAligner::heard_by(CaptureClock::time_point at) const {
    if (!options_.only_while_heard) return true;
    return heard_at_ && at - *heard_at_ <= options_.hold;
}

bool EchoAligner::talking(std::span<const std::int16_t, kEchoFrameSamples> mic,
                          std::span<const std::int16_t, kEchoFrameSamples> strong) {
    const double floor = static_cast<double>(options_.audible) * options_.audible;
    const double heard = mean_square(mic);
    const double left = mean_square(strong);
    // Levels are mean squares, so 30 dB is a factor of 1000: a strong output of 2000 has lost
    // little if the microphone's frame was at most 2000000.
    const bool lost_little = left * std::pow(10.0, options_.talk_loss_db / 10) >= heard;
    if (heard > floor && !lost_little) learned_at_ = near_at_;
    const bool learned =
        learned_at_ && near_at_ - *learned_at_ <= options_.learned_within && far_heard_ >= options_.learn_first;
    // One frame that fails the test restarts the count, but a hold already begun runs on to its
    // end.
    talk_run_ = learned && left > floor && lost_little ? talk_run_ + 1 : 0;
    if (talk_run_ >= options_.talk_frames) talk_until_ = near_at_ + options_.talk_hold;
    return talk_until_ && near_at_ < *talk_until_;
}

std::vector<std::int16_t> EchoAligner::near(CaptureClock::time_point at, std::span<const std::int16_t> samples) {
    const auto placed = near_timeline_.place(at, samples.size());
    // Samples left over from the last call precede this chunk, so the front's time is counted back
    // over them.
    near_at_ = placed.at - span_of(near_.size());
    near_.insert(near_.end(), samples.begin(), samples.end());
    const std::size_t whole = near_.size() - near_.size() % kEchoFrameSamples;
    const std::size_t lag = lag_.size();
    std::vector<std::int16_t> out;
    out.reserve(whole + lag);
    std::array<std::int16_t, kEchoFrameSamples> cancelled{};
    std::array<std::int16_t, kEchoFrameSamples> gentle{};
    for (std::size_t i = 0; i < whole; i += kEchoFrameSamples) {
        feed_far_until(near_at_ + options_.lead);
        int delay_ms = 0;
        if (last_fed_at_) {
            // Feeding stops within one frame of the lead, so a far frame 135 ms ahead, with an
            // offset of -40 ms, gives a delay of 95 ms.
            const auto ahead = std::chrono::duration_cast<std::chrono::milliseconds>(*last_fed_at_ - near_at_);
            delay_ms = static_cast<int>((ahead + options_.echo_offset).count());
        }
        const auto mic = std::span<const std::int16_t, kEchoFrameSamples>(near_.data() + i, kEchoFrameSamples);
        std::copy(mic.begin(), mic.end(), cancelled.begin());
        canceller_.process_near(cancelled, gentle, delay_ms);
        // Called even for frames that go out untouched, since it keeps the talk and learning state
        // current.
        const auto& taken = talking(mic, cancelled) ? gentle : cancelled;
        if (heard_by(near_at_)) {
            // The canceller's output lags by `lag`: its first samples went out as they came
            // while nothing was cancelled yet, and from here on the stream lags as much.
            out.insert(out.end(), taken.begin() + static_cast<std::ptrdiff_t>(lagging_ ? 0 : lag), taken.end());
            lagging_ = true;
        } else if (lagging_) {
            // The held tail plus this frame without its own tail is again a full frame: with a lag
            // of 40, 40 + 120 samples.
            out.insert(out.end(), lag_.begin(), lag_.end());
            out.insert(out.end(), mic.begin(), mic.end() - static_cast<std::ptrdiff_t>(lag));
        } else {
            // Nothing audible within the hold, ever: the frame goes on exactly as it came.
            out.insert(out.end(), mic.begin(), mic.end());
        }
        // Only now may the tail be replaced: the branch above still needed the previous frame's.
        std::copy(mic.end() - static_cast<std::ptrdiff_t>(lag), mic.end(), lag_.begin());
        near_at_ += kFrame;
    }
    near_.erase(near_.begin(), near_.begin() + static_cast<std::ptrdiff_t>(whole));
    return out;
}

std::vector<std::int16_t> EchoAligner::flush() {
    std::vector<std::int16_t> held;
    // Unless the stream lags, these samples have already gone out and would be repeated.
    if (lagging_) held.assign(lag_.begin(), lag_.end());
    held.insert(held.end(), near_.begin(), near_.end());
    near_.clear();
    lagging_ = false;
    return held;
}

}  // namespace quorvel::audio
