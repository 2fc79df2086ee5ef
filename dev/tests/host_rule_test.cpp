// Which Host and Origin headers the development server answers.

#include <gtest/gtest.h>

#include "host_rule.hpp"

namespace quorvel::devserver {
namespace {

// Runs is_own_host and is_own_origin over tables of header values and compares each answer with
// the row's flag. The first table pairs a Host value with the server's port; the second pairs an
// Origin with the Host sent beside it. The loops use EXPECT, so a failing row does not stop the
// rows after it.
TEST(HostRule, OnlyLoopbackNamesWithTheServersOwnPort) {
    struct Case {
        const char* host;
        std::uint16_t port;
        bool own;
    };
    // Letter case is ignored, and a missing port counts as 80, so "localhost" passes for 80 and
    // fails for 3000. A port that is empty, signed, followed by other characters or too large for
    // 16 bits is refused.
    const Case cases[] = {
        {"localhost:3000", 3000, true},
        {"LocalHost:3000", 3000, true},
        {"127.0.0.1:3000", 3000, true},
        {"[::1]:3000", 3000, true},
        {"localhost", 80, true},
        {"localhost:80", 80, true},
        // a DNS-rebinding page's own name, on the right port
        {"evil.example:3000", 3000, false},
        {"localhost.evil.example:3000", 3000, false},
        {"127.0.0.1.nip.io:3000", 3000, false},
        // our names on another port, or without one
        {"localhost:3001", 3000, false},
        {"localhost", 3000, false},
        {"localhost:", 3000, false},
        {"localhost:+3000", 3000, false},
        {"localhost:3000x", 3000, false},
        {"localhost:65536000", 3000, false},
        {"[::1]", 3000, false},
        {"::1:3000", 3000, false},
        {"127.0.0.2:3000", 3000, false},
        {"0.0.0.0:3000", 3000, false},
        {"", 3000, false},
        {":3000", 3000, false},
        {"localhost:3000:3000", 3000, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_own_host(c.host, c.port), c.own) << "'" << c.host << "' port " << c.port;
    }
}

TEST(HostRule, OriginIsNoneOrThePagesOwn) {
    struct Case {
        const char* origin;
        const char* host;
        bool own;
    };
    const Case cases[] = {
        {"", "localhost:3000", true},
        {"http://localhost:3000", "localhost:3000", true},
        {"http://127.0.0.1:3000", "127.0.0.1:3000", true},
        {"http://[::1]:3000", "[::1]:3000", true},
        {"http://evil.example", "localhost:3000", false},
        {"http://localhost:3000", "127.0.0.1:3000", false},
        {"https://localhost:3000", "localhost:3000", false},
        {"http://localhost:30000", "localhost:3000", false},
        {"null", "localhost:3000", false},
        {"http://localhost:3000/", "localhost:3000", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_own_origin(c.origin, c.host), c.own) << "'" << c.origin << "' to " << c.host;
    }
}

}  // namespace
}  // namespace quorvel::devserver
