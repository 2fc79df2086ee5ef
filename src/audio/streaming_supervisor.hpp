#pragma once

#include <boost/asio/awaitable.hpp>

#include "audio/session_state.hpp"
#include "audio/streaming.hpp"

namespace quorvel::audio {

// Runs both speakers' streaming tasks side by side, waits for both, then ends the session if
// it is still the latest one.
boost::asio::awaitable<void> streaming_supervisor(StreamingTask task, StreamInputs interviewer, StreamInputs candidate,
                                                  SessionId session);

}  // namespace quorvel::audio
