/*
 * Picks the plan by the first rule that matches: "off" beats everything, a missing canceller beats
 * "on", and only "auto" looks at the output.
 */
#include "audio/echo_plan.hpp"

namespace quorvel::audio {

EchoPlan plan_echo(EchoMode mode, bool available, const Result<platform::OutputRoute>* route) {
    if (mode == EchoMode::Off) return {false, false, "the session's setting is \"off\""};
    if (!available) return {false, false, "this build has no echo canceller"};
    if (mode == EchoMode::On) return {true, false, "the session's setting is \"on\""};
    // The null test must come first, as the second test dereferences the pointer; a failed answer
    // is handled like none, apart from its reason.
    if (route == nullptr || !*route) {
        // Not knowing the output, the safe guess is speakers: the gate still keeps the
        // microphone untouched while nothing plays.
        const std::string why = route ? route->error() : "not asked";
        return {true, true, "\"auto\": the output is unknown (" + why + "); runs while other audio plays"};
    }
    const auto& output = route->value();
    if (output.kind == platform::OutputKind::Headphones) {
        return {false, false, "\"auto\": the output " + output.device + " is headphones (" + output.reason + ")"};
    }
    // Any kind other than headphones or speakers is treated as speakers, and only the wording
    // differs.
    const char* kind = output.kind == platform::OutputKind::Speakers ? "speakers" : "taken for speakers";
    return {true, true,
            "\"auto\": the output " + output.device + " is " + kind + " (" + output.reason +
                "); runs while other audio plays"};
}

// For example: Echo cancellation off: the session's setting is "off".
std::string describe(const EchoPlan& plan) {
    return std::string("Echo cancellation ") + (plan.cancel ? "on" : "off") + ": " + plan.reason;
}

}  // namespace quorvel::audio
