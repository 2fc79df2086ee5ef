#pragma once
// While it lives, every output's monitor is asked for fragments of kFragmentUsec by a recording
// that stays corked: it receives nothing, costs this process no wake-ups and does not keep an
// idle output awake.
//
// Why: a PulseAudio sink renders as far ahead as the lowest latency its streams ask for (up to
// 2 s for a player that buffers that much) and feeds its monitor as it renders, not as it
// plays. A recording that joins later gets nothing of what was rendered before it came, and
// nothing at all until the sink's next render: the first seconds of a capture would be lost.
// With this request standing before any capture starts, a sink never renders more than a
// fragment ahead, so a capture gets what plays from its first fragment on. A capture records
// what every output plays (the call may play on a headset while the speakers stay the default),
// so every output is held, not only the default one. PipeWire's graph runs at its own quantum
// instead; there it holds nothing (a recording, even corked, shows as one in desktops'
// microphone indicators).
//
// It runs on a thread of its own, follows outputs as they come and go and comes back with the
// server. It is an aid, not a source: its failures are retried and reach no one.

#include <chrono>
#include <memory>

namespace quorvel::platform::pulse {

class MonitorLatencyHold {
public:
    // Returns at once; the recording comes as soon as the server answers. `retry` is the pause
    // between attempts while the server is away or refuses.
    explicit MonitorLatencyHold(std::chrono::milliseconds retry = std::chrono::seconds(2));
    // Returns at once, whatever the server does; the thread lets go of the server on its way out.
    ~MonitorLatencyHold();
    MonitorLatencyHold(const MonitorLatencyHold&) = delete;
    MonitorLatencyHold& operator=(const MonitorLatencyHold&) = delete;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace quorvel::platform::pulse
