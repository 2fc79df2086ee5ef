#include "shell/bridge_script.hpp"

#include <array>
#include <cstdint>
#include <random>

#include <fmt/format.h>

namespace quorvel::shell {
namespace {

// A value as a JavaScript string literal: JSON escaping, ASCII only, so no line separator or
// quote in the text can end the literal.
std::string js_string(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

constexpr const char* kBridgeTemplate = R"JS((() => {{
  "use strict";
  const ownOrigin = {origin};
  const ownPath = {path};
  const ownPage = location.origin === ownOrigin &&
      (ownPath === "/" || location.pathname === ownPath ||
       location.pathname.startsWith(ownPath.endsWith("/") ? ownPath : ownPath + "/"));
  if (window.top !== window || !ownPage) return;
  const handler = window.webkit.messageHandlers.{handler};
  const post = handler.postMessage.bind(handler);
  const token = {token};
  const listeners = new Map();
  const text = e => (e instanceof Error ? e.message : String(e));

  function invoke(cmd, args) {{
    let message;
    try {{
      message = JSON.stringify({{token, cmd: String(cmd), args: args === undefined ? {{}} : args}});
    }} catch (e) {{
      return Promise.reject(text(e));
    }}
    return post(message).then(reply => {{
      const r = JSON.parse(reply);
      if ("err" in r) throw r.err;
      return r.ok;
    }}, e => {{ throw text(e); }});
  }}

  function listen(event, handler) {{
    event = String(event);
    if (typeof handler !== "function") throw new TypeError("listen needs a function");
    let set = listeners.get(event);
    if (!set) listeners.set(event, set = new Set());
    const entry = {{handler}};
    set.add(entry);
    const registered = invoke("core:event:listen", {{event}});
    registered.catch(e => console.error("listen " + event + ": " + e));
    return () => {{
      if (!set.delete(entry)) return;
      registered.then(id => invoke("core:event:unlisten", {{event, id}})).catch(() => {{}});
    }};
  }}

  function deliver(event, payloadText) {{
    const set = listeners.get(event);
    if (!set) return;
    const payload = JSON.parse(payloadText);
    for (const entry of [...set]) {{
      try {{
        entry.handler(payload);
      }} catch (e) {{
        setTimeout(() => {{ throw e; }});
      }}
    }}
  }}

  Object.defineProperty(window, "__quorvelDeliver", {{value: deliver}});
  Object.defineProperty(window, "quorvel", {{value: Object.freeze({{invoke, listen}}), enumerable: true}});
}})();
)JS";

}  // namespace

std::string bridge_script(std::string_view own_origin, std::string_view own_path, std::string_view token) {
    return fmt::format(kBridgeTemplate, fmt::arg("origin", js_string(own_origin)),
                       fmt::arg("path", js_string(own_path)), fmt::arg("handler", kMessageHandler),
                       fmt::arg("token", js_string(token)));
}

std::string event_delivery_script(std::string_view event, const nlohmann::json& payload) {
    std::string payload_text = payload.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    return "window.__quorvelDeliver && window.__quorvelDeliver(" + js_string(event) + ", " +
           js_string(payload_text) + ");";
}

std::string make_bridge_token() {
    std::random_device device;
    std::string token;
    for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", static_cast<std::uint32_t>(device()));
    return token;
}

BridgeCall parse_bridge_call(std::string_view message) {
    BridgeCall call;
    auto json = nlohmann::json::parse(message, nullptr, false);
    if (!json.is_object()) return call;
    if (auto it = json.find("token"); it != json.end() && it->is_string()) call.token = *it;
    if (auto it = json.find("cmd"); it != json.end() && it->is_string()) call.command = *it;
    if (auto it = json.find("args"); it != json.end()) call.args = *it;
    return call;
}

std::string bridge_resolution(const nlohmann::json& value) {
    return nlohmann::json{{"ok", value}}.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string bridge_rejection(std::string_view message) {
    return nlohmann::json{{"err", std::string(message)}}.dump(-1, ' ', true,
                                                              nlohmann::json::error_handler_t::replace);
}

}  // namespace quorvel::shell
