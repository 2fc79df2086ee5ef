#pragma once
// Forwards one stream's final transcripts to the backend beside its receive task: one request
// at a time, in order, each within the forwarding limit, so that the page's events never wait
// for the backend. Lives on the connection's strand, like the HTTP client it owns.

#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "audio/speaker.hpp"
#include "net/http_client.hpp"
#include "platform/tls.hpp"
#include "stream/forward_queue.hpp"
#include "stream/forwarding.hpp"

namespace quorvel::stream {

struct ForwarderSettings {
    std::chrono::steady_clock::duration request_limit;
    std::size_t queue_capacity;
    platform::TlsClientFactory tls;
};

class TranscriptForwarder {
public:
    TranscriptForwarder(boost::asio::any_io_executor executor, audio::Speaker speaker, ForwardTarget target,
                        ForwarderSettings settings);
    TranscriptForwarder(const TranscriptForwarder&) = delete;
    TranscriptForwarder& operator=(const TranscriptForwarder&) = delete;

    // Never waits: a full queue drops its oldest payload.
    void enqueue(nlohmann::json payload);
    // Sends what is queued, until stop().
    boost::asio::awaitable<void> run();
    // Ends run() at once, abandoning the request under way and what is queued.
    void stop();

private:
    void report_drops();

    audio::Speaker speaker_;
    ForwardTarget target_;
    ForwarderSettings settings_;
    net::HttpClient client_;
    ForwardQueue queue_;
    // Expires never; cancelled to wake run() when there is work or the stop.
    boost::asio::steady_timer wake_;
    bool in_flight_ = false;
    bool stopped_ = false;
};

}  // namespace quorvel::stream
