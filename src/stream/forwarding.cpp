/*
 * Wraps a transcript in a JSON request and posts it, waiting at most the given limit. The
 * coroutine holds its arguments by reference, so they must live until it completes.
 */
#include "stream/forwarding.hpp"

namespace quorvel::stream {

net::HttpRequest analyze_chunk_request(const ForwardTarget& target, const nlohmann::json& payload) {
    net::HttpRequest request;
    request.url = target.supabase_url + kAnalyzeChunkPath;
    request.headers = {
        {"Authorization", "Bearer " + target.anon_key},
        {"x-internal-key", target.internal_key},
    };
    request.content_type = "application/json";
    nlohmann::json body = nlohmann::json::object();
    body["chunk"] = payload;
    body["interviewId"] = target.interview_id;
    // With `replace`, invalid UTF-8 in a transcript becomes U+FFFD; the default handler would
    // throw.
    request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return request;
}

boost::asio::awaitable<void> forward_transcript(net::HttpClient& client, const ForwardTarget& target,
                                                const nlohmann::json& payload,
                                                std::chrono::steady_clock::duration limit) {
    // Failures and statuses are dropped on purpose: the page already has the transcript.
    [[maybe_unused]] auto outcome = co_await client.post(analyze_chunk_request(target, payload), limit);
}

}  // namespace quorvel::stream
