#pragma once
// A streaming task for session tests: it records what it was given and either fails at once
// (a connection that cannot open), ends on its own, or runs until the stop signal.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <optional>

#include "audio/stop_signal.hpp"
#include "audio/streaming.hpp"

namespace quorvel::testing {

struct StreamScript {
    std::string connect_error;  // non-empty: fail at once with it
    bool end_on_own = false;    // end with success without waiting for a stop
};

struct ScriptedStreams {
    std::map<std::string, StreamScript> scripts;  // by speaker
    std::mutex lock;
    std::map<std::string, audio::CaptureConfig> configs;
    std::map<std::string, std::int64_t> interview_ids;
    std::atomic<int> started{0};
    std::atomic<int> stopped_by_signal{0};
    std::atomic<int> finished{0};
    // While set, streams that saw their stop hold on until it is reset (closed).
    std::optional<audio::StopSender> gate;

    audio::StreamingTask task();
    void release_gate() {
        std::lock_guard guard(lock);
        gate.reset();
    }
};

inline audio::StreamingTask ScriptedStreams::task() {
    return [this](audio::StreamInputs in) -> boost::asio::awaitable<Result<void>> {
        std::string speaker(in.speaker);
        StreamScript script;
        std::optional<audio::StopReceiver> held;
        {
            std::lock_guard guard(lock);
            configs[speaker] = in.config;
            interview_ids[speaker] = in.interview_id;
            script = scripts[speaker];
            if (gate) held.emplace(gate->subscribe());
        }
        ++started;
        if (!script.connect_error.empty()) co_return fail(script.connect_error);
        if (script.end_on_own) co_return Result<void>{};
        co_await in.stop.wait();
        ++stopped_by_signal;
        if (held) co_await held->wait();
        ++finished;
        co_return Result<void>{};
    };
}

}  // namespace quorvel::testing
