#pragma once

#include <string_view>

namespace quorvel::audio {

// The label of a stream: the microphone is the interviewer, the computer's output the candidate.
using Speaker = std::string_view;
inline constexpr Speaker kInterviewer = "interviewer";
inline constexpr Speaker kCandidate = "candidate";

}  // namespace quorvel::audio
