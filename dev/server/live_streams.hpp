#pragma once
// The /ws streams that are open right now, so that a test can make the proxy announce a
// provider switch or report an error on them, as the real proxy would on its own.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace quorvel::devserver {

struct ProxyNotice {
    enum class Kind { ProviderSwitch, Error };
    Kind kind;
    std::string value;  // the new provider, or the error message
};

class LiveStreams {
public:
    using Sink = std::function<void(const ProxyNotice&)>;

    // The sink runs on the caller's thread of `broadcast` and must hand the notice over to its
    // stream's own executor.
    std::uint64_t add(Sink sink);
    void remove(std::uint64_t id);
    // Returns how many streams were told.
    std::size_t broadcast(const ProxyNotice& notice);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, Sink> sinks_;
};

}  // namespace quorvel::devserver
