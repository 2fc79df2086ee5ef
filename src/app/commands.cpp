/*
 * Adapts the audio layer's capture and device functions to the page's calls: each wrapper runs one
 * of them and settles the reply once, with a value or an error. The capture wrappers are
 * coroutines meant to be spawned, so they take what they need by value; the two queries finish
 * before returning and only borrow the reply.
 */
#include "app/commands.hpp"

#include "app/start_capture_args.hpp"
#include "audio/devices.hpp"

namespace quorvel::app {

namespace {

void answer(platform::Reply& reply, const Result<std::string>& outcome) {
    if (outcome) {
        reply.resolve(outcome.value());
    } else {
        reply.reject(outcome.error());
    }
}

}  // namespace

boost::asio::awaitable<void> start_capture_command(nlohmann::json args, platform::AppHandlePtr app,
                                                   platform::ReplyPtr reply, audio::CaptureDeps deps) {
    auto request = decode_start_capture_args(args, deps.defaults);
    // A refused argument ends the call before a session is begun.
    if (!request) {
        reply->reject(request.error());
        co_return;
    }
    answer(*reply, audio::start_capture(std::move(app), *request, deps));
}

boost::asio::awaitable<void> stop_capture_command(platform::ReplyPtr reply) {
    answer(*reply, audio::stop_capture());
    co_return;
}

void get_capture_status_command(platform::Reply& reply) { reply.resolve(audio::get_status()); }

void list_audio_devices_command(platform::Reply& reply, const platform::AudioHostFactory& hosts) {
    auto devices = audio::list_devices(hosts);
    if (devices) {
        reply.resolve(*devices);
    } else {
        reply.reject(devices.error());
    }
}

}  // namespace quorvel::app
