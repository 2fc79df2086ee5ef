#pragma once
// Whether the way the proxy ended a connection, or declined to open one, is a refusal or a loss.
// A refusal is the proxy's own answer about this stream (a bad token, a forbidden or unknown
// stream, a policy): asking again gets the same answer, so the speaker's stream ends. Anything
// the proxy did not choose (a refused or timed-out connection, a 5xx, a reset, a stall, a Close
// that asks for nothing in particular) is a loss, and the stream reconnects.

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::stream {

// The upgrade was answered with `status` instead of 101: 401, 403 and 404 are refusals.
bool upgrade_refused(unsigned status);

// The proxy's Close carried `code` (0 without one); `after_error` when the message just before
// it was an "error". 1008 (policy) and 4000-4999 (the application's own) refuse; 1012 and 1013
// ask the client to come back later and never refuse; any other code refuses only right after
// an "error".
bool close_refused(std::uint16_t code, bool after_error);

// The task's error text for a refusal.
std::string upgrade_refusal_text(unsigned status);
std::string close_refusal_text(std::uint16_t code, bool after_error);

}  // namespace quorvel::stream
