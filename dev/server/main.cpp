// quorvel-devserver: the local stand-in for the hosted copilot page, the speech-to-text proxy
// and the analysis backend, for development, tests and demos.

#include <cstdio>
#include <iostream>
#include <thread>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "logging/log.hpp"
#include "options.hpp"
#include "server.hpp"

namespace asio = boost::asio;
using namespace quorvel::devserver;

int main(int argc, char** argv) {
    auto options = parse_options(std::vector<std::string>(argv + 1, argv + argc));
    if (!options) {
        std::cerr << "quorvel-devserver: " << options.error() << "\n" << usage();
        return 2;
    }
    if (options->help) {
        std::cout << usage();
        return 0;
    }
    // Standard output carries only the line that says where the server listens; the log goes
    // to standard error, in the app's line format, which spells out control characters: a
    // refused client's values reach it.
    auto logger = spdlog::stderr_color_mt("devserver");
    logger->set_formatter(quorvel::logging::make_line_formatter());
    spdlog::set_default_logger(logger);

    const unsigned threads =
        options->threads != 0 ? options->threads : std::max(2u, std::thread::hardware_concurrency());
    ServerState state(std::move(options).value());
    asio::io_context io(static_cast<int>(threads));

    auto port = start_server(io, state);
    if (!port) {
        std::cerr << "quorvel-devserver: " << port.error() << "\n";
        return 1;
    }
    // The first session's streams find a loaded model waiting.
    asio::post(state.blocking, [&state] {
        if (auto warmed = state.recognizers.warm_up(); !warmed) {
            spdlog::error("speech model not loaded: {}", warmed.error());
        }
    });

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });

    std::printf("quorvel-devserver listening on http://localhost:%u/\n", unsigned{*port});
    std::fflush(stdout);
    spdlog::info("page {}, proxy ws://localhost:{}/ws, backend http://localhost:{}/functions/v1/analyze-chunk",
                 "http://localhost:" + std::to_string(*port) + "/", *port, *port);

    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& w : workers) w.join();
    state.blocking.join();
    return 0;
}
