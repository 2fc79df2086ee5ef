#include "stream/refusal.hpp"

#include <fmt/format.h>

namespace quorvel::stream {

namespace {

constexpr std::uint16_t kPolicyViolation = 1008;
constexpr std::uint16_t kServiceRestart = 1012;
constexpr std::uint16_t kTryAgainLater = 1013;

}  // namespace

bool upgrade_refused(unsigned status) { return status == 401 || status == 403 || status == 404; }

bool close_refused(std::uint16_t code, bool after_error) {
    if (code == kPolicyViolation || (code >= 4000 && code <= 4999)) return true;
    if (code == kServiceRestart || code == kTryAgainLater) return false;
    return after_error;
}

std::string upgrade_refusal_text(unsigned status) {
    return fmt::format("STT proxy refused the connection (HTTP {})", status);
}

std::string close_refusal_text(std::uint16_t code, bool after_error) {
    // The proxy's own words went to the page and the log with its "error"; they are not repeated.
    const std::string ending = code == 0 ? "without a code" : fmt::format("with code {}", code);
    if (after_error) return "STT proxy reported an error and closed the stream " + ending;
    return "STT proxy closed the stream " + ending;
}

}  // namespace quorvel::stream
