// The stream over a TLS connection, whatever client made it: buffer sequences reach the
// connection one non-empty buffer at a time (a write that fits one record gathered into one),
// and reads and writes that move only part of a buffer are carried on by Asio's composed
// operations.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "net/tls_stream.hpp"

namespace quorvel::net {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Moves at most `step` bytes per call, from `incoming` and into `written`; completes later, as
// a real connection would.
class PartialConnection final : public platform::TlsConnection {
public:
    PartialConnection(asio::io_context& io, std::size_t step, std::string incoming)
        : socket_(io), step_(step), incoming_(std::move(incoming)) {}

    asio::ip::tcp::socket& socket() override { return socket_; }
    asio::awaitable<Result<void>> handshake() override { co_return Result<void>{}; }

    void async_read_some(asio::mutable_buffer buffer, IoHandler handler) override {
        read_sizes.push_back(buffer.size());
        std::size_t n = std::min({step_, buffer.size(), incoming_.size() - read_offset_});
        std::copy_n(incoming_.data() + read_offset_, n, static_cast<char*>(buffer.data()));
        read_offset_ += n;
        const error_code error = n == 0 && buffer.size() != 0 ? asio::error::eof : error_code{};
        complete(std::move(handler), error, n);
    }

    void async_write_some(asio::const_buffer buffer, IoHandler handler) override {
        write_sizes.push_back(buffer.size());
        std::size_t n = std::min(step_, buffer.size());
        written.append(static_cast<const char*>(buffer.data()), n);
        complete(std::move(handler), {}, n);
    }

    void async_shutdown(ShutdownHandler) override { ADD_FAILURE() << "not used here"; }

    std::string written;
    std::vector<std::size_t> read_sizes;   // the buffer each read was given
    std::vector<std::size_t> write_sizes;  // the buffer each write was given

private:
    void complete(IoHandler handler, error_code error, std::size_t n) {
        asio::post(socket_.get_executor(),
                   [handler = std::move(handler), error, n]() mutable { std::move(handler)(error, n); });
    }

    asio::ip::tcp::socket socket_;
    std::size_t step_;
    std::string incoming_;
    std::size_t read_offset_ = 0;
};

struct PieceCase {
    std::string name;
    std::vector<std::string> pieces;  // the buffer sequence, empty buffers included
    std::size_t step;                 // the most the connection moves per call
};

class PartialTransfers : public ::testing::TestWithParam<PieceCase> {
protected:
    static std::string joined(const std::vector<std::string>& pieces) {
        std::string all;
        for (const auto& piece : pieces) all += piece;
        return all;
    }
};

TEST_P(PartialTransfers, AWriteOfASequenceArrivesWholeAndInOrder) {
    const auto& c = GetParam();
    asio::io_context io;
    auto owned = std::make_unique<PartialConnection>(io, c.step, std::string{});
    auto& connection = *owned;
    TlsStream stream(std::move(owned));

    std::vector<asio::const_buffer> buffers;
    for (const auto& piece : c.pieces) buffers.push_back(asio::buffer(piece));
    error_code result;
    std::size_t moved = 0;
    asio::async_write(stream, buffers, [&](error_code error, std::size_t n) {
        result = error;
        moved = n;
    });
    // Bounded: a wrapper that handed on an empty buffer would loop forever.
    io.run_for(std::chrono::seconds(10));

    EXPECT_FALSE(result) << result.message();
    EXPECT_EQ(moved, joined(c.pieces).size());
    EXPECT_EQ(connection.written, joined(c.pieces));
    EXPECT_EQ(std::count(connection.write_sizes.begin(), connection.write_sizes.end(), 0u), 0)
        << "an empty buffer is never handed on";
}

TEST_P(PartialTransfers, AReadIntoASequenceFillsItInOrder) {
    const auto& c = GetParam();
    const std::string incoming = joined(c.pieces);
    asio::io_context io;
    auto owned = std::make_unique<PartialConnection>(io, c.step, incoming);
    auto& connection = *owned;
    TlsStream stream(std::move(owned));

    std::vector<std::string> targets;
    for (const auto& piece : c.pieces) targets.emplace_back(piece.size(), '\0');
    std::vector<asio::mutable_buffer> buffers;
    for (auto& target : targets) buffers.push_back(asio::buffer(target));
    error_code result;
    std::size_t moved = 0;
    asio::async_read(stream, buffers, [&](error_code error, std::size_t n) {
        result = error;
        moved = n;
    });
    // Bounded: a wrapper that handed on an empty buffer would loop forever.
    io.run_for(std::chrono::seconds(10));

    EXPECT_FALSE(result) << result.message();
    EXPECT_EQ(moved, incoming.size());
    EXPECT_EQ(targets, c.pieces);
    EXPECT_EQ(std::count(connection.read_sizes.begin(), connection.read_sizes.end(), 0u), 0)
        << "an empty buffer is never handed on";
}

// Composed operations skip empty buffers themselves; a caller of the single step may not.
TEST_P(PartialTransfers, OneStepMovesTheStartOfTheSequence) {
    const auto& c = GetParam();
    const std::string all = joined(c.pieces);
    asio::io_context io;
    auto owned = std::make_unique<PartialConnection>(io, c.step, all);
    auto& connection = *owned;
    TlsStream stream(std::move(owned));

    std::vector<asio::const_buffer> out;
    for (const auto& piece : c.pieces) out.push_back(asio::buffer(piece));
    std::vector<std::string> targets;
    for (const auto& piece : c.pieces) targets.emplace_back(piece.size(), '\0');
    std::vector<asio::mutable_buffer> in;
    for (auto& target : targets) in.push_back(asio::buffer(target));
    std::size_t written = 0, read = 0;
    stream.async_write_some(out, [&](error_code, std::size_t n) { written = n; });
    stream.async_read_some(in, [&](error_code, std::size_t n) { read = n; });
    io.run_for(std::chrono::seconds(10));

    ASSERT_GT(written, 0u);
    EXPECT_EQ(connection.written, all.substr(0, written));
    ASSERT_GT(read, 0u);
    std::string got;
    for (const auto& target : targets) got += target;
    EXPECT_EQ(got.substr(0, read), all.substr(0, read));
}

// A WebSocket message reaches the stream as its frame header and its payload.
TEST(TlsStreamWrites, ASequenceThatFitsARecordGoesOutInOneWrite) {
    asio::io_context io;
    auto owned = std::make_unique<PartialConnection>(io, 1 << 20, std::string{});
    auto& connection = *owned;
    TlsStream stream(std::move(owned));
    const std::string header = "hd";
    const std::string small(1280, 's');
    const std::string large(TlsStream::kGatherLimit, 'L');
    std::size_t moved = 0;
    asio::async_write(stream, std::vector{asio::buffer(header), asio::buffer(small)},
                      [&](error_code, std::size_t n) { moved += n; });
    io.run_for(std::chrono::seconds(10));
    EXPECT_EQ(connection.write_sizes, (std::vector<std::size_t>{header.size() + small.size()}));

    // Beyond one record, copying would buy nothing: the pieces go as they are.
    io.restart();
    asio::async_write(stream, std::vector{asio::buffer(header), asio::buffer(large)},
                      [&](error_code, std::size_t n) { moved += n; });
    io.run_for(std::chrono::seconds(10));
    EXPECT_EQ(connection.write_sizes,
              (std::vector<std::size_t>{header.size() + small.size(), header.size(), large.size()}));
    EXPECT_EQ(connection.written, header + small + header + large);
    EXPECT_EQ(moved, connection.written.size());
}

INSTANTIATE_TEST_SUITE_P(Sequences, PartialTransfers,
                         ::testing::Values(PieceCase{"OneBufferWhole", {"0123456789"}, 64},
                                           PieceCase{"OneBufferInPieces", {"0123456789"}, 3},
                                           PieceCase{"HeaderThenPayload", {"hd", std::string(1000, 'p')}, 256},
                                           PieceCase{"EmptyBuffersBetween", {"", "abc", "", "", "defg", ""}, 2},
                                           PieceCase{"OneByteAtATime", {"ab", "cde", "f"}, 1}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quorvel::net
