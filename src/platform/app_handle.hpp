#pragma once
// The shell's handle through which any thread or task sends events to the page, and the
// reply handle of one call from the page.

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::platform {

class AppHandle {
public:
    virtual ~AppHandle() = default;
    // Callable from any thread. Delivery is best effort: callers never look at the outcome.
    virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

// Answers one call of the page exactly once; further answers are ignored by the shell.
class Reply {
public:
    virtual ~Reply() = default;
    virtual void resolve(const nlohmann::json& value) = 0;
    virtual void reject(const std::string& message) = 0;
};

using ReplyPtr = std::shared_ptr<Reply>;

}  // namespace quorvel::platform
