#pragma once
// Runs one speaker's streaming task on a real run time, with the producer end of its audio
// queue and its stop signal in the test's hands.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "audio/audio_queue.hpp"
#include "audio/capture_config.hpp"
#include "audio/stop_signal.hpp"
#include "fakes/fake_app.hpp"
#include "runtime/runtime.hpp"
#include "stream/loopback_peers.hpp"
#include "stream/websocket_stream.hpp"

namespace quorvel::testing {

inline audio::CaptureConfig stream_config(const std::string& proxy_url, const std::string& backend_url = {}) {
    audio::CaptureConfig config;
    config.sttProxyUrl = proxy_url;
    config.authToken = "user-token";
    config.supabaseUrl = backend_url;
    config.supabaseAnonKey = "anon-key";
    config.internalApiKey = "internal-key";
    return config;
}

// How a run starts, beyond its speaker and settings: fill in only what a case needs.
struct StreamRunOptions {
    stream::StreamSettings settings = {};
    // The stop message is sent before the task gets to run.
    bool stop_before_start = false;
    // Numbered chunks (StreamRun::chunk(0), chunk(1), ...) waiting in the queue at the start.
    std::size_t chunks_before_start = 0;
    std::size_t queue_capacity = audio::kAudioQueueCapacity;
};

class StreamRun {
public:
    StreamRun(runtime::Runtime& runtime, audio::Speaker speaker, audio::CaptureConfig config,
              StreamRunOptions options = {})
        : app(std::make_shared<FakeApp>()), stop_(audio::StopSender::create(runtime.executor())) {
        auto queue = audio::make_audio_queue(options.queue_capacity);
        audio_.emplace(std::move(queue->first));
        for (std::size_t i = 0; i < options.chunks_before_start; ++i) push(chunk(static_cast<std::uint8_t>(i)));
        audio::StreamInputs inputs{app, speaker, std::move(queue->second), stop_->subscribe(), 7, std::move(config)};
        if (options.stop_before_start) stop();
        auto promise = std::make_shared<std::promise<Result<void>>>();
        done_ = promise->get_future();
        boost::asio::co_spawn(runtime.executor(), stream::run_websocket(std::move(inputs), std::move(options.settings)),
                              [promise](std::exception_ptr error, Result<void> result) {
                                  promise->set_value(error ? Result<void>(fail("exception")) : std::move(result));
                              });
    }

    static audio::AudioChunk chunk(std::uint8_t seed, std::size_t size = 640) {
        audio::AudioChunk bytes(size);
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
        return bytes;
    }

    bool push(audio::AudioChunk bytes) { return audio_ && audio_->try_send(std::move(bytes)); }
    void close_queue() { audio_.reset(); }
    // What stop_capture does: one stop message, then the sender is gone.
    void stop() {
        if (!stop_) return;
        stop_->send();
        stop_.reset();
    }

    // The task's outcome, or nothing if it has not ended within `deadline`.
    std::optional<Result<void>> result(std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        if (done_.wait_for(deadline) != std::future_status::ready) return std::nullopt;
        if (!outcome_) outcome_.emplace(done_.get());
        return outcome_;
    }
    bool ended() { return done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

    // The codes of the "capture-warning" events so far, in order.
    std::vector<std::string> warning_codes() const {
        std::vector<std::string> codes;
        for (const auto& event : app->events_named("capture-warning")) codes.push_back(event.payload.value("code", ""));
        return codes;
    }

    std::shared_ptr<FakeApp> app;

private:
    std::optional<audio::AudioSender> audio_;
    std::optional<audio::StopSender> stop_;
    std::future<Result<void>> done_;
    std::optional<Result<void>> outcome_;
};

// Stops the run, which must end well, having closed the proxy's first connection with a Close.
inline void stop_and_expect_close(StreamRun& run, ProxyPeer& proxy) {
    run.stop();
    auto result = run.result();
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result) << result->error();
    ASSERT_TRUE(proxy.wait_until([](const Connections& c) { return c[0].ended; }));
    EXPECT_TRUE(proxy.connections()[0].close_frame);
}

}  // namespace quorvel::testing
