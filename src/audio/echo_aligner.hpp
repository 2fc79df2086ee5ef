#pragma once
// Puts the far end (what the computer plays) and the near end (the microphone) on one
// timeline for the echo canceller, and cuts both into its 10 ms frames. Before each near-end
// frame the canceller is given every far-end frame captured up to that frame's first sample
// (plus the lead), so the far end of an echo reaches it before the echo; where the far end has
// nothing for that time (late, gone, restarting) it is given silence instead, one far frame for
// each near one as the canceller expects, and what comes later for that time is dropped. The
// near end never waits for the far end: a far end that is late, gone or restarted costs
// cancellation, never microphone audio. Not thread-safe: one stage owns it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "audio/echo_timeline.hpp"
#include "audio/timed_samples.hpp"
#include "platform/echo_canceller.hpp"

namespace quorvel::audio {

struct EchoAlignerOptions {
    // Take the canceller's output only for near-end frames within `hold` after audible far-end
    // audio (or up to the lead before it); the microphone's own samples otherwise. The canceller
    // runs on every frame either way, so that it has followed the room by the time the far end
    // speaks up, and the first echo after a silence is cancelled too.
    bool only_while_heard = true;
    // Long enough for the echo's delay and the room's tail after the far end falls silent.
    std::chrono::milliseconds hold{1500};
    // A far-end sample above this magnitude is sound (about -60 dBFS); so is a near-end frame
    // whose root mean square is above it.
    std::int16_t audible = 32;
    // While the near end talks over the far end, the canceller's gentle output is taken, which
    // keeps the near-end voice that the strong one takes with the echo. An echo alone loses
    // more than `talk_loss_db` of its level in the strong output once the canceller has learned
    // the room; a voice over it loses less. So: from `talk_frames` frames in a row whose strong
    // output is sound and lost less than that, for `talk_hold`, and only while a frame of sound
    // lost more within `learned_within` (before it has learned the room, or when it has lost
    // track of it, the echo itself loses little).
    double talk_loss_db = 30;
    int talk_frames = 2;
    std::chrono::milliseconds talk_hold{300};
    std::chrono::milliseconds learned_within{1500};
    // Nor before the canceller has been given this much audible far-end audio: early on, a
    // frame of the echo may lose much once while the room is not learned yet, and the gentle
    // output would let the first words of the far end through.
    std::chrono::milliseconds learn_first{2000};
    // How each end's deliveries are placed on the clock. A far-end gap that the timeline takes
    // (every delivery for its window came that much later) is silence on the far end; a
    // restart starts its queue afresh.
    EchoTimelineOptions timeline{};
    // Far-end frames this much older than the near end can no longer matter and are dropped,
    // which also bounds what waits.
    std::chrono::milliseconds max_lag{500};
    // Far-end audio kept waiting for the near end to catch up, at most.
    std::chrono::milliseconds max_ahead{2000};
    // The far end's time is when the server delivered it, which is later than when it played
    // by the server's buffering: frames up to this far past a near-end frame go before it.
    // PulseAudio delivers a player's recording up to about 100 ms after it played (a fragment
    // to record, one to pace its mix); a far frame that reaches the canceller after its echo
    // cannot be cancelled at all, one that is early only costs the delay estimator a search.
    std::chrono::milliseconds lead{140};
    // Where the echo of a far-end frame is expected in the near end, against that frame's time:
    // the canceller is told the delay from each far-end frame it was given to its echo as the
    // lead it was given ahead plus this, and its filter covers about 128 ms beyond. Negative:
    // the far end's time may be later than its echo by the server's buffering.
    std::chrono::milliseconds echo_offset{-40};
    // A far end that has delivered nothing for this long is not waited for.
    std::chrono::milliseconds live{300};
};

class EchoAligner {
public:
    EchoAligner(platform::EchoCanceller& canceller, EchoAlignerOptions options);

    void far(const TimedSamples& chunk);

    // True while the near end up to `near_end` should wait for far-end audio still on its way:
    // the far end is live at `now` and has not yet reached `near_end` plus the lead. Silence
    // on the far end is waited for too: it is what tells that the echo of speech is not on its
    // way. The caller bounds the wait.
    bool waiting_for_far(CaptureClock::time_point near_end, CaptureClock::time_point now) const;

    // Cancels a near-end chunk whose first sample was captured at `at`. What comes back is
    // whole frames, each cancelled or as it came (see `only_while_heard`); the rest of the
    // chunk is held for the next call or `flush`. The canceller's output lags its input (its
    // latency): once a frame of it has been taken, the stream lags as much, the frames that
    // go on as they came too, so that no sample is lost or repeated where the output taken
    // changes; the first cancelled frame comes short by that much.
    std::vector<std::int16_t> near(CaptureClock::time_point at, std::span<const std::int16_t> samples);

    // The held samples, as they came, the stream's lag included.
    std::vector<std::int16_t> flush();

private:
    void feed_far_until(CaptureClock::time_point at);
    void give_far(std::span<const std::int16_t, platform::kEchoFrameSamples> frame, CaptureClock::time_point at);
    bool heard_by(CaptureClock::time_point at) const;
    bool talking(std::span<const std::int16_t, platform::kEchoFrameSamples> mic,
                 std::span<const std::int16_t, platform::kEchoFrameSamples> strong);

    platform::EchoCanceller& canceller_;
    EchoAlignerOptions options_;

    EchoTimeline far_timeline_;
    std::deque<std::int16_t> far_;
    CaptureClock::time_point far_at_{};  // of far_.front()
    // Of the last frame given to the canceller: far-end audio for before its end has had its turn.
    std::optional<CaptureClock::time_point> last_fed_at_;
    std::optional<CaptureClock::time_point> heard_at_;    // the last audible sample given
    std::optional<CaptureClock::time_point> learned_at_;  // the last frame of sound that lost much
    int talk_run_ = 0;                                    // frames in a row that lost little
    CaptureClock::duration far_heard_{};                  // audible far-end audio given so far
    std::optional<CaptureClock::time_point> talk_until_;  // the gentle output's end

    // The last samples of the latest near frame, as many as the canceller's output lags; they
    // go on before the next frame that goes as it came once the stream lags.
    std::vector<std::int16_t> lag_;
    bool lagging_ = false;
    EchoTimeline near_timeline_;
    std::vector<std::int16_t> near_;
    CaptureClock::time_point near_at_{};  // of near_.front(), or of the next sample
};

}  // namespace quorvel::audio
