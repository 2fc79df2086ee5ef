#pragma once
// The command wrappers: decode the page's arguments, run the command, turn its outcome into
// the reply (a JSON value, or the error's text).

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "audio/capture_session.hpp"
#include "platform/app_handle.hpp"

namespace quorvel::app {

boost::asio::awaitable<void> start_capture_command(nlohmann::json args, platform::AppHandlePtr app,
                                                   platform::ReplyPtr reply, audio::CaptureDeps deps);
boost::asio::awaitable<void> stop_capture_command(platform::ReplyPtr reply);
void get_capture_status_command(platform::Reply& reply);
void list_audio_devices_command(platform::Reply& reply, const platform::AudioHostFactory& hosts);

}  // namespace quorvel::app
