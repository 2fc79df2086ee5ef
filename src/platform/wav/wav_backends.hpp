#pragma once
// Audio backends that play WAV files at real-time pace: one as the microphone, one as the
// computer's audio output. They let a recorded conversation go through the real pipeline
// where no sound server is wanted (tests, benchmarks, automation).

#include <memory>
#include <optional>
#include <string>

#include "platform/audio_host.hpp"
#include "platform/system_audio.hpp"

namespace quorvel::platform::wav {

// A host whose only input device plays `path` (none when the path is empty). Buffers of
// `buffer_frames` frames are delivered at the file's own rate.
AudioHostFactory wav_audio_hosts(std::string path, std::size_t buffer_frames = 480);

// System audio that plays `path` (no display when the path is empty): the file must be
// 48000 Hz; its channels are averaged into the mono float stream the capture asks for.
SystemAudioCapturePtr wav_system_audio(std::string path, std::size_t buffer_frames = 960);

}  // namespace quorvel::platform::wav
