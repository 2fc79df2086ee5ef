/*
 * Queues transcript payloads and sends them to the backend from a single loop. The other methods
 * change the state first and then cancel a timer that never expires; run() checks the flag and the
 * queue again after each wake, so the wake itself carries no information. There are no locks, so
 * calls must stay on one strand.
 */
#include "stream/transcript_forwarder.hpp"

#include "logging/log.hpp"
#include "net/endpoint.hpp"
#include "net/use_tuple.hpp"

namespace quorvel::stream {

namespace asio = boost::asio;

TranscriptForwarder::TranscriptForwarder(asio::any_io_executor executor, audio::Speaker speaker, ForwardTarget target,
                                         ForwarderSettings settings)
    : speaker_(speaker),
      target_(std::move(target)),
      settings_(std::move(settings)),
      client_(executor, settings_.tls),
      queue_(settings_.queue_capacity),
      wake_(executor, asio::steady_timer::time_point::max()) {}

void TranscriptForwarder::enqueue(nlohmann::json payload) {
    if (stopped_) return;
    queue_.push(std::move(payload));
    // If run() is busy with a request, this cancels nothing, and the payload is found by the size
    // check before the next sleep.
    wake_.cancel();
}

void TranscriptForwarder::report_drops() {
    if (auto dropped = queue_.take_dropped()) {
        logging::audio().warn("Transcript forwarding for {} fell behind the backend: dropped the {} oldest", speaker_,
                              dropped);
    }
}

asio::awaitable<void> TranscriptForwarder::run() {
    // A backend address that can never be used (cleartext to another host, say) is told once,
    // not per transcript.
    if (!target_.supabase_url.empty()) {
        if (auto endpoint = net::parse_endpoint(target_.supabase_url + kAnalyzeChunkPath, net::UrlKind::http);
            !endpoint) {
            logging::audio().error("Transcript forwarding for {} is off: {}", speaker_, endpoint.error());
        }
    }
    while (!stopped_) {
        if (queue_.size() == 0) {
            co_await wake_.async_wait(net::use_tuple);
            continue;
        }
        report_drops();
        auto payload = queue_.pop();
        // The popped payload is no longer in the queue, so this flag lets stop() count it: two
        // queued and one under way are logged as three.
        in_flight_ = true;
        co_await forward_transcript(client_, target_, *payload, settings_.request_limit);
        in_flight_ = false;
    }
}

void TranscriptForwarder::stop() {
    if (stopped_) return;
    stopped_ = true;
    report_drops();
    const auto abandoned = queue_.size() + (in_flight_ ? 1 : 0);
    if (abandoned > 0) {
        logging::audio().info("Transcript forwarding for {} stopped: {} not forwarded", speaker_, abandoned);
    }
    // run() may be inside a request or asleep on the timer, so both are ended; stopped_ is already
    // set when it resumes.
    client_.abort();
    wake_.cancel();
}

}  // namespace quorvel::stream
