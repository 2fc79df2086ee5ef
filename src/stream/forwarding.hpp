#pragma once
// Every final transcript is also posted, with the interview's id, to the backend's
// analyze-chunk function. The outcome is not looked at.

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "net/http_client.hpp"

namespace quorvel::stream {

inline constexpr const char* kAnalyzeChunkPath = "/functions/v1/analyze-chunk";

struct ForwardTarget {
    std::string supabase_url;
    std::string anon_key;
    std::string internal_key;
    std::int64_t interview_id = 0;
};

net::HttpRequest analyze_chunk_request(const ForwardTarget& target, const nlohmann::json& payload);

// Completes when the request has been answered, has failed, or `limit` has passed.
boost::asio::awaitable<void> forward_transcript(net::HttpClient& client, const ForwardTarget& target,
                                                const nlohmann::json& payload,
                                                std::chrono::steady_clock::duration limit);

}  // namespace quorvel::stream
