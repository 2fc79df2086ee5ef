/*
 * Sets up the state one speaker's stream keeps across reconnects and supplies two waits meant to
 * run beside other work. One moves audio from the queue to the backlog, the other turns the stop
 * signal into a flag. They return no value: what they learn is left in queue_open and in the
 * caller's bool.
 */
#include "stream/speaker_stream.hpp"

#include <exception>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "net/use_tuple.hpp"

namespace quorvel::stream {

namespace asio = boost::asio;

// The queue and the stop receiver are moved out of inputs, while settings is held by reference and
// must outlive this object.
SpeakerStream::SpeakerStream(audio::StreamInputs& inputs, const StreamSettings& settings,
                             asio::any_io_executor executor)
    : app(inputs.app),
      speaker(inputs.speaker),
      provider(inputs.config.provider),
      language(inputs.config.language),
      queue(std::move(inputs.queue)),
      stop(std::move(inputs.stop)),
      settings(settings),
      backlog(settings.backlog_bytes),
      warnings(inputs.app, inputs.speaker),
      // Transcripts already read wait for the backend across a reconnect.
      forwarder(std::move(executor), inputs.speaker,
                ForwardTarget{inputs.config.supabaseUrl, inputs.config.supabaseAnonKey, inputs.config.internalApiKey,
                              inputs.interview_id},
                ForwarderSettings{settings.forward_timeout, settings.forward_queue_capacity, settings.tls}) {}

asio::awaitable<void> SpeakerStream::collect_gap() {
    try {
        while (queue_open) {
            // Kept before anything else can run: a chunk taken is never lost to the cancel.
            if (auto chunk = co_await queue.receive()) {
                backlog.push_back(std::move(*chunk));
            } else {
                // An empty result ends the draining for good: a later call skips the loop and goes
                // straight to the timer.
                queue_open = false;
            }
        }
        asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await never.async_wait(net::use_tuple);
    } catch (const std::exception&) {
        // Cancelled: the wait is over.
    }
}

asio::awaitable<void> SpeakerStream::watch_stop(bool& stopped) { stopped = co_await stop.wait(); }

}  // namespace quorvel::stream
