#pragma once
// The microphone source: the system's default input device, one chunk per captured buffer,
// labelled "interviewer".

#include <chrono>

#include "audio/audio_queue.hpp"
#include "audio/loop_wake.hpp"
#include "audio/session_state.hpp"
#include "platform/app_handle.hpp"
#include "platform/audio_host.hpp"
#include "util/result.hpp"

namespace quorvel::audio {

// Opens the default input device and keeps its stream running until the session ends. A
// failure to open it fails the call; a device lost later is told to the page and reopened on
// the then default input device while the session runs. `wake_bound` caps each of its waits.
Result<void> run_mic_capture(AudioSender sender, platform::AppHandlePtr app, const platform::AudioHostFactory& hosts,
                             SessionId session, std::chrono::milliseconds wake_bound = kLoopWakeBound);

// The microphone thread: runs the source and reports its failure to the log and the page.
void mic_thread_body(AudioSender sender, platform::AppHandlePtr app, platform::AudioHostFactory hosts,
                     SessionId session, std::chrono::milliseconds wake_bound = kLoopWakeBound);

}  // namespace quorvel::audio
