/*
 * Carries one answer to the page from whichever thread has it, by posting the WebKit calls to the
 * main thread; the first resolve or reject wins and later ones are dropped.
 */
#include "shell/gtk/script_reply.hpp"

#include "shell/bridge_script.hpp"
#include "shell/gtk/main_loop.hpp"

namespace quorvel::shell::gtk {

ScriptReply::ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}

ScriptReply::~ScriptReply() {
    // The last owner may be a worker thread; WebKit objects are released on the main thread.
    post_to_main([reply = reply_, context = context_] {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    });
}

void ScriptReply::resolve(const nlohmann::json& value) { answer(bridge_resolution(value)); }

void ScriptReply::reject(const std::string& message) { answer(bridge_rejection(message)); }

void ScriptReply::answer(std::string text) {
    if (answered_.exchange(true)) return;
    // The posted work needs references of its own, since this object may be destroyed before it
    // runs. It gives both back once the value is returned.
    webkit_script_message_reply_ref(reply_);
    g_object_ref(context_);
    post_to_main([reply = reply_, context = context_, text = std::move(text)] {
        JSCValue* value = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    });
}

}  // namespace quorvel::shell::gtk
