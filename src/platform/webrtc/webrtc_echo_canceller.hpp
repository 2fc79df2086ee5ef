#pragma once
// The echo canceller of the WebRTC audio processing library (Debian's
// libwebrtc-audio-processing): its AEC with the extended filter (128 ms of echo path) and
// delay-agnostic mode (it finds the far end's delay itself), nothing else of the library on:
// one instance with high suppression for the strong output; for the gentle one, Speex's
// linear echo filter while it models the room, else an instance with low suppression.

#include "platform/echo_canceller.hpp"

namespace quorvel::platform::webrtc {

EchoCancellerFactory webrtc_echo_cancellers();

}  // namespace quorvel::platform::webrtc
