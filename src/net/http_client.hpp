#pragma once
// A small HTTP/1.1 client that keeps its connection to one origin alive between requests.
// Used on one strand: its operations and abort() must run on the same executor.

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/tls.hpp"
#include "util/result.hpp"

namespace quorvel::net {

struct HttpRequest {
    std::string url;
    // Sent in this order, after "Host" and before "Content-Type" and "Content-Length".
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content_type;
    std::string body;
};

class HttpClient {
public:
    // `tls` is asked for its client at the first "https" request; without one those fail.
    HttpClient(boost::asio::any_io_executor executor, platform::TlsClientFactory tls = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the request and reads the whole response within `limit`; gives its status.
    boost::asio::awaitable<Result<unsigned>> post(const HttpRequest& request,
                                                  std::chrono::steady_clock::duration limit);

    // Drops the connection; a request under way fails at once.
    void abort();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::net
