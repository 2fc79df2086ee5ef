// The line between a refusal (the stream ends) and a loss (it reconnects), at its edges.

#include <gtest/gtest.h>

#include "stream/refusal.hpp"

namespace quorvel::stream {
namespace {

TEST(Refusal, UpgradeStatuses) {
    for (unsigned status : {401u, 403u, 404u}) EXPECT_TRUE(upgrade_refused(status)) << status;
    for (unsigned status : {0u, 200u, 400u, 402u, 405u, 407u, 429u, 500u, 502u, 503u}) {
        EXPECT_FALSE(upgrade_refused(status)) << status;
    }
}

TEST(Refusal, CloseCodes) {
    struct Case {
        std::uint16_t code;
        bool after_error;
        bool refused;
    };
    const Case cases[] = {
        {1008, false, true},  {4000, false, true},  {4999, false, true},  {3999, false, false},
        {5000, false, false}, {1000, false, false}, {1001, false, false}, {1011, false, false},
        {0, false, false},    {0, true, true},      {1000, true, true},   {1001, true, true},
        {1011, true, true},   {1012, true, false},  {1013, true, false},  {4000, true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(close_refused(c.code, c.after_error), c.refused) << c.code << (c.after_error ? " after error" : "");
    }
}

}  // namespace
}  // namespace quorvel::stream
