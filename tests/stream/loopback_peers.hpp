#pragma once
// Real servers on loopback for the streaming tests: an STT proxy (WebSocket) and an
// analyze-chunk backend (HTTP), each plain or TLS, each on its own thread. They record what
// they receive; tests wait on the records with deadlines.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "stream/test_certificates.hpp"

namespace quorvel::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ProxyConnection {
    std::string target;               // of the upgrade request
    HeaderList headers;               // of the upgrade request, in order
    std::string raw_header;           // the upgrade request's bytes up to the empty line
    std::vector<std::string> binary;  // audio messages, in order
    bool close_frame = false;         // the client sent a Close frame
    bool close_had_code = false;      // ...with a status code in it
    std::string raw_after_upgrade;    // UpgradeAnswer::accept_then_mute: the bytes as received
    bool refused = false;             // answered 503
    bool ended = false;
};
using Connections = std::vector<ProxyConnection>;

// accept_then_stall: upgrades, then reads nothing until resume_reading(), with a small
// receive buffer so that the client's writes stall within a few hundred kilobytes.
// accept_then_mute: upgrades, then records the raw bytes it gets and answers nothing, not
// even a Close. unauthorized, forbidden, not_found: every upgrade is answered 401, 403, 404.
enum class UpgradeAnswer { accept, unauthorized, forbidden, not_found, never, accept_then_stall, accept_then_mute };

class ProxyPeer {
public:
    // `port` 0 takes a free one; a given one lets a test bring a proxy back where it was.
    // The first `refusals` upgrades are answered 503, as a proxy still starting up would.
    explicit ProxyPeer(UpgradeAnswer answer = UpgradeAnswer::accept, const ServerCertificate* tls = nullptr,
                       std::uint16_t port = 0, std::size_t refusals = 0);
    ~ProxyPeer();

    std::uint16_t port() const;
    std::vector<ProxyConnection> connections() const;
    bool wait_until(std::function<bool(const std::vector<ProxyConnection>&)> condition,
                    std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

    // Each completes once done on the wire (or the connection is gone).
    void send_text(std::size_t connection, const std::string& text);
    void send_binary(std::size_t connection, const std::string& bytes);
    // Writes the start of a text frame that announces more than it carries, then ends TCP.
    void send_partial_frame_and_drop(std::size_t connection);
    // Ends TCP without a Close frame.
    void drop(std::size_t connection);
    // Sends a Close frame with `code` (1000, normal closure, unless told) and ends the
    // connection as the client answers.
    void close(std::size_t connection, std::uint16_t code = 1000);
    // Ends every connection and stops listening, as the proxy's process dying would; what was
    // recorded stays readable.
    void kill();
    // UpgradeAnswer::accept_then_stall: starts reading (and recording) the connection.
    void resume_reading(std::size_t connection);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

struct BackendRequest {
    std::size_t connection = 0;  // which TCP connection of the peer carried it
    std::string method;
    std::string target;
    HeaderList headers;
    std::string body;
};

enum class BackendAnswer { ok, server_error, close_at_once, never, held };

class BackendPeer {
public:
    explicit BackendPeer(BackendAnswer answer = BackendAnswer::ok, const ServerCertificate* tls = nullptr);
    ~BackendPeer();

    std::uint16_t port() const;
    std::vector<BackendRequest> requests() const;
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
    // BackendAnswer::held: answers the oldest request still held.
    void release_one();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace quorvel::testing
