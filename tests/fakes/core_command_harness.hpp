#pragma once
// The shell's own commands run as the bridge engine runs them, against the display-less host,
// with what they send to the page recorded; and the check of one answer against a table case.

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_shell_host.hpp"
#include "shell/core_commands.hpp"

namespace quorvel::testing {

struct CommandCase {
    const char* name;
    const char* command;
    nlohmann::json args;
    nlohmann::json value;  // when it succeeds
    std::string error;     // when it fails
    friend void PrintTo(const CommandCase& c, std::ostream* out) { *out << c.name; }
};

class CoreCommandHarness {
public:
    using json = nlohmann::json;

    CoreCommandHarness() {
        auto built = shell::build_app_context();
        EXPECT_TRUE(built) << built.error();
        if (built) context = std::move(built.value());
    }

    Result<json> run(const char* command, const json& args) {
        auto handler = shell::find_core_handler(command);
        EXPECT_NE(handler, nullptr) << command;
        if (!handler) return fail("no handler");
        return handler(state, args);
    }

    json must(const char* command, const json& args) {
        auto answer = run(command, args);
        EXPECT_TRUE(answer) << command << ": " << answer.error();
        return answer ? answer.value() : json();
    }

    void expect_answer(const CommandCase& c) {
        auto answer = run(c.command, c.args);
        if (c.error.empty()) {
            ASSERT_TRUE(answer) << answer.error();
            EXPECT_EQ(answer.value(), c.value);
        } else {
            ASSERT_FALSE(answer) << answer.value().dump();
            EXPECT_EQ(answer.error(), c.error);
        }
    }

    shell::AppContext context;
    FakeShellHost host;
    std::vector<std::pair<std::string, json>> emitted;
    shell::CoreState state{
        context, host, [this](std::string_view event, const json& payload) { emitted.emplace_back(event, payload); }};
};

}  // namespace quorvel::testing
