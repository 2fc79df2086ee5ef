#pragma once
// When Speex's linear filter may stand for the echo canceller's gentle output.

#include <algorithm>
#include <cmath>

namespace quorvel::platform::webrtc {

// Speex's filter keeps a voice over the echo at its level, but only while it models the room:
// it learns slowly (several seconds of far-end speech), and a far end whose delay steps (a
// player that stalled, a device that changed) costs it as long again, while WebRTC's AEC finds
// the new delay itself. So the filter's output stands for the gentle one only while it
// measurably takes the echo out: on frames that are echo alone, its own loss, averaged over
// some 200 ms of them. Echo alone: both AEC instances took the frame down, the strong by 30 dB
// or more and the gentle by 20 (a voice over the echo keeps the gentle one's level up).
class FilterTrust {
public:
    // One frame's mean squares: as it came, and in the strong, gentle and filter's outputs.
    void frame(double heard, double strong, double gentle, double filtered) {
        constexpr double kFloor = 32.0 * 32.0;  // about -60 dBFS
        if (heard <= kFloor || strong * 1000 > heard || gentle * 100 > heard) return;
        const double loss = std::clamp(10 * std::log10(heard / std::max(filtered, 1.0)), -10.0, 40.0);
        loss_db_ += 0.05 * (loss - loss_db_);
        if (loss_db_ >= kTrusted) trusted_ = true;
        if (loss_db_ < kDoubted) trusted_ = false;
    }
    bool trusted() const { return trusted_; }
    // Whether the filter's output stands for the gentle one on this frame: it is trusted, and
    // it took at most 6 dB out of the frame, so a voice more than an echo. On an echo that the
    // caller takes for a voice by mistake, the gentle AEC's output lets fewer words through.
    bool voice(double heard, double filtered) const { return trusted_ && filtered * 4 >= heard; }

private:
    static constexpr double kTrusted = 12;
    static constexpr double kDoubted = 8;
    double loss_db_ = 0;
    bool trusted_ = false;
};

}  // namespace quorvel::platform::webrtc
