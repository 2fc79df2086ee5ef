// Latency of the streaming path on loopback, in one run:
//  - from a chunk entering the audio queue to the proxy having read the whole WebSocket frame,
//    over ws and over wss, beside a raw TCP send of the same bytes;
//  - from the proxy writing a final transcript to the "transcript" event leaving the
//    application handle.
// One message in flight at a time, so each figure is a latency, not a throughput.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "audio/audio_queue.hpp"
#include "audio/capture_config.hpp"
#include "audio/stop_signal.hpp"
#include "platform/openssl/tls_openssl.hpp"
#include "runtime/runtime.hpp"
#include "stream/test_certificates.hpp"
#include "stream/websocket_stream.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The first 200 iterations of each loop run like the rest but are left out of the samples, so
// connection start-up and cold caches do not skew the percentiles.
constexpr int kWarmup = 200;
constexpr int kSamples = 3000;
constexpr std::size_t kChunkBytes = 640;  // 20 ms of 16 kHz mono 16-bit audio

// Counts and time stamps one side writes and the other waits on.
struct Marks {
    // Sized up front for 200 + 3000 = 3200 stamps, so the storage never moves while the other
    // thread reads it. There is no bounds check: a run may mark at most that many times.
    std::vector<Clock::time_point> at = std::vector<Clock::time_point>(kWarmup + kSamples);
    std::atomic<int> count{0};

    // The stamp is stored before the count rises, so whoever sees a count of n may read slots 0 to
    // n - 1. Load and increment are separate steps, which limits each Marks to one marking thread.
    void mark() {
        at[static_cast<std::size_t>(count.load())] = Clock::now();
        count.fetch_add(1);
        count.notify_all();
    }
    // Blocks until at least n marks exist. Each wait sleeps only while the count still equals the
    // value just seen, so a mark landing between the load and the wait is not lost.
    void wait_for(int n) {
        for (int seen = count.load(); seen < n; seen = count.load()) count.wait(seen);
    }
};

struct Figures {
    double p50_us, p99_us;
};

// Takes a copy because it sorts. The percentile index is truncated, not interpolated: with 3000
// samples, p50 is index 1499 (0.50 * 2999 = 1499.5) and p99 is index 2969. Needs at least one
// sample, since size() - 1 wraps on an empty vector.
Figures figures(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) { return samples[static_cast<std::size_t>(q * (samples.size() - 1))]; };
    return {at(0.50), at(0.99)};
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The proxy: accepts one WebSocket, stamps each binary frame once read whole, and writes text
// messages on request.
class BenchProxy {
public:
    explicit BenchProxy(asio::ssl::context* tls) : tls_(tls) {
        // Started in the constructor body, when every member is initialised: the acceptor is
        // already listening, so a client may connect before serve() reaches accept().
        thread_ = std::thread([this] { serve(); });
    }
    // Returns only after the serving thread has read the client's Close, so the stream must have
    // been ended before the proxy goes out of scope.
    ~BenchProxy() { thread_.join(); }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    Marks frames;
    std::atomic<int> texts_requested{0};
    Marks texts_written;

private:
    // Audio first, then transcripts: a synchronous stream may not read and write at once.
    template <class Stream>
    void run(websocket::stream<Stream>& ws) {
        ws.accept();
        beast::flat_buffer buffer;
        for (int i = 0; i < kWarmup + kSamples; ++i) {
            ws.read(buffer);
            frames.mark();
            // Beast appends each message to the buffer; without this the frames would pile up over
            // the run.
            buffer.clear();
        }
        ws.text(true);
        for (int i = 0; i < kWarmup + kSamples; ++i) {
            // Message i is sent once the request count reaches i + 1: for i = 0 it waits while the
            // count is 0.
            for (int seen = texts_requested.load(); seen <= i; seen = texts_requested.load())
                texts_requested.wait(seen);
            std::string message = R"({"type":"transcript","is_final":true,"text":"sample )" + std::to_string(i) + "\"}";
            // Stamped before the write, so the cost of sending counts towards the transcript's
            // latency.
            texts_written.mark();
            ws.write(asio::buffer(message));
        }
        boost::system::error_code closed;
        // The close arrives as an error; the overload with an error code keeps it from being
        // thrown out of the thread, which would terminate the program.
        ws.read(buffer, closed);  // the client's Close
    }

    void serve() {
        tcp::socket socket = acceptor_.accept();
        // Turns off Nagle's algorithm, which could hold back small writes and add its delay to the
        // figures.
        socket.set_option(tcp::no_delay(true));
        if (tls_) {
            websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), *tls_);
            // The TLS handshake has to be complete before run() can accept the WebSocket upgrade
            // over it.
            ws.next_layer().handshake(asio::ssl::stream_base::server);
            run(ws);
        } else {
            websocket::stream<tcp::socket> ws(std::move(socket));
            run(ws);
        }
    }

    asio::io_context io_;
    // Port 0 lets the system choose a free port, which port() then reports. Declared after io_,
    // which it is built on.
    tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    asio::ssl::context* tls_;
    std::thread thread_;
};

class StampingApp final : public quorvel::platform::AppHandle {
public:
    void emit(std::string_view event, const nlohmann::json&) override {
        // Other events are passed over, so that mark i belongs to transcript i.
        if (event == "transcript") events.mark();
    }
    Marks events;
};

struct StreamFigures {
    Figures chunk, transcript;
};

// Runs the real client coroutine against a fresh proxy, all audio first and then all transcripts,
// in the order the proxy serves them. tls and server_tls must agree: a context when true, null
// when false.
StreamFigures measure_stream(bool tls, asio::ssl::context* server_tls, const std::string& ca_file,
                             quorvel::runtime::Runtime& runtime) {
    BenchProxy proxy(server_tls);
    auto app = std::make_shared<StampingApp>();
    auto queue = quorvel::audio::make_audio_queue();
    auto stop = quorvel::audio::StopSender::create(runtime.executor());
    quorvel::audio::CaptureConfig config;
    config.sttProxyUrl = (tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(proxy.port());
    quorvel::stream::StreamSettings settings;
    settings.tls = [ca_file] { return quorvel::platform::openssl::make_openssl_tls_client(ca_file); };
    quorvel::audio::StreamInputs inputs{
        app, quorvel::audio::kInterviewer, std::move(queue->second), stop.subscribe(), 1, config};
    std::promise<void> finished;
    asio::co_spawn(runtime.executor(), quorvel::stream::run_websocket(std::move(inputs), settings),
                   [&](std::exception_ptr, quorvel::Result<void> result) {
                       if (!result) {
                           // Ends the whole program, because the loops below would otherwise wait
                           // forever for marks that no longer come.
                           std::fprintf(stderr, "stream failed: %s\n", result.error().c_str());
                           std::exit(1);
                       }
                       finished.set_value();
                   });

    std::vector<Clock::time_point> pushed(kWarmup + kSamples);
    std::vector<double> chunk_latency, transcript_latency;
    for (int i = 0; i < kWarmup + kSamples; ++i) {
        // Built before the clock is read, so filling the chunk is not part of the latency.
        quorvel::audio::AudioChunk chunk(kChunkBytes, static_cast<std::uint8_t>(i));
        pushed[static_cast<std::size_t>(i)] = Clock::now();
        queue->first.try_send(std::move(chunk));
        // Holds back the next chunk until this one is read, and makes stamp i readable.
        proxy.frames.wait_for(i + 1);
        if (i >= kWarmup)
            chunk_latency.push_back(
                micros(proxy.frames.at[static_cast<std::size_t>(i)] - pushed[static_cast<std::size_t>(i)]));
    }
    for (int i = 0; i < kWarmup + kSamples; ++i) {
        proxy.texts_requested.fetch_add(1);
        proxy.texts_requested.notify_all();
        app->events.wait_for(i + 1);
        if (i >= kWarmup) {
            transcript_latency.push_back(micros(app->events.at[static_cast<std::size_t>(i)] -
                                                proxy.texts_written.at[static_cast<std::size_t>(i)]));
        }
    }
    stop.send();
    // The completion handler refers to the local promise, so this function must not return before
    // it has run.
    finished.get_future().wait();
    return {figures(chunk_latency), figures(transcript_latency)};
}

// The baseline: the same chunk size and the same one-at-a-time pacing, with no WebSocket, TLS or
// queue in between.
Figures measure_raw_tcp() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    Marks received;
    std::thread server([&] {
        tcp::socket socket = acceptor.accept();
        std::vector<char> buffer(kChunkBytes);
        for (int i = 0; i < kWarmup + kSamples; ++i) {
            // Returns only when all 640 bytes are in, even if they arrive in pieces, so the stamp
            // marks a whole chunk as it does for the proxy.
            asio::read(socket, asio::buffer(buffer));
            received.mark();
        }
    });
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    client.set_option(tcp::no_delay(true));
    std::vector<char> chunk(kChunkBytes, 1);
    std::vector<double> latency;
    for (int i = 0; i < kWarmup + kSamples; ++i) {
        auto sent = Clock::now();
        asio::write(client, asio::buffer(chunk));
        received.wait_for(i + 1);
        if (i >= kWarmup) latency.push_back(micros(received.at[static_cast<std::size_t>(i)] - sent));
    }
    // The thread uses the acceptor and marks by reference, so it is joined before they are
    // destroyed.
    server.join();
    return figures(latency);
}

}  // namespace

int main() {
    // The process id keeps runs going on at the same time out of each other's directory.
    auto directory = std::filesystem::temp_directory_path() / ("quorvel-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    auto pki = quorvel::testing::make_test_pki(directory);
    asio::ssl::context server_tls(asio::ssl::context::tls_server);
    server_tls.use_certificate_chain(asio::buffer(pki.valid.chain_pem));
    server_tls.use_private_key(asio::buffer(pki.valid.key_pem), asio::ssl::context::pem);

    quorvel::runtime::Runtime runtime(2, 1);
    // The measurements run one after another, so they do not compete with each other for the
    // processor.
    auto raw = measure_raw_tcp();
    auto plain = measure_stream(false, nullptr, {}, runtime);
    auto secure = measure_stream(true, &server_tls, pki.trusted_ca_file.string(), runtime);
    // Only now, since the wss run is given the CA certificate as a path into this directory.
    std::filesystem::remove_all(directory);

    std::printf("loopback, %zu-byte chunks, %d samples after %d warm-up, one message in flight\n\n", kChunkBytes,
                kSamples, kWarmup);
    std::printf("%-46s %10s %10s %12s %12s\n", "path", "p50 (us)", "p99 (us)", "p50 / raw", "p99 / raw");
    // Divides by the raw TCP figure of the same percentile: 90 us against a raw 30 us prints 3.00.
    auto row = [&](const char* name, Figures f) {
        std::printf("%-46s %10.1f %10.1f %12.2f %12.2f\n", name, f.p50_us, f.p99_us, f.p50_us / raw.p50_us,
                    f.p99_us / raw.p99_us);
    };
    row("raw TCP send -> bytes read", raw);
    row("chunk queued -> frame read by proxy (ws)", plain.chunk);
    row("chunk queued -> frame read by proxy (wss)", secure.chunk);
    std::printf("%-46s %10.1f %10.1f\n", "proxy writes final -> \"transcript\" (ws)", plain.transcript.p50_us,
                plain.transcript.p99_us);
    std::printf("%-46s %10.1f %10.1f\n", "proxy writes final -> \"transcript\" (wss)", secure.transcript.p50_us,
                secure.transcript.p99_us);
    return 0;
}
