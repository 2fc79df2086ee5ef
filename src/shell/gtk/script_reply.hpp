#pragma once
// The reply handle of one call of the page, answered from any thread.

#include <atomic>

#include <webkit2/webkit2.h>

#include "platform/app_handle.hpp"

namespace quorvel::shell::gtk {

class ScriptReply final : public platform::Reply {
public:
    // Takes a reference to both; `context` is the JavaScript context the call came from.
    ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context);
    ~ScriptReply() override;
    ScriptReply(const ScriptReply&) = delete;
    ScriptReply& operator=(const ScriptReply&) = delete;

    void resolve(const nlohmann::json& value) override;
    void reject(const std::string& message) override;

private:
    void answer(std::string text);

    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    std::atomic<bool> answered_{false};
};

}  // namespace quorvel::shell::gtk
