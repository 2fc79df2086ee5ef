/*
 * Fills two script templates with the app's address and builds the texts that carry events and
 * answers. A call goes from invoke as a DOM event to the bridge script, which posts it to the
 * message handler; the answer comes back as text and settles the Promise kept under the call's id.
 * An event starts at __quorvelDeliver, leaves the bridge world as a DOM event and ends at the
 * handlers the page script keeps under its name. Values cross as JSON text, so the encoding here
 * has to match the parsing in the templates.
 */
#include "shell/bridge_script.hpp"

#include <fmt/format.h>

namespace quorvel::shell {
namespace {

// A value as a JavaScript string literal: JSON escaping, ASCII only, so no line separator or
// quote in the text can end the literal.
std::string js_string(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// Both scripts start with the same test: the top frame, at or below the app's own address.
constexpr const char* kOwnPageTest = R"JS(
  const ownOrigin = {origin};
  const ownPath = {path};
  const ownPage = location.origin === ownOrigin &&
      (ownPath === "/" || location.pathname === ownPath ||
       location.pathname.startsWith(ownPath.endsWith("/") ? ownPath : ownPath + "/"));
  if (window.top !== window || !ownPage) return;
)JS";

// Runs in the bridge world before any page script. Calls arrive as "quorvel:call" events on
// the document (detail: {"id", "cmd", "args"} as text); answers and events leave as
// "quorvel:reply" and "quorvel:event". Every value it takes from the page is text it parses
// with its own JSON, so no getter or prototype of the page's runs here.
constexpr const char* kBridgeWorldTemplate = R"JS((() => {{
  "use strict";{own_page_test}
  const handler = window.webkit.messageHandlers.{handler};
  const post = handler.postMessage.bind(handler);
  const send = (type, value) =>
      document.dispatchEvent(new CustomEvent(type, {{detail: JSON.stringify(value)}}));
  const text = e => (e instanceof Error ? e.message : String(e));

  document.addEventListener("quorvel:call", event => {{
    if (typeof event.detail !== "string") return;
    let call;
    try {{
      call = JSON.parse(event.detail);
    }} catch (e) {{
      return;
    }}
    if (call === null || typeof call !== "object" || typeof call.id !== "number") return;
    const id = call.id;
    let message;
    try {{
      message = JSON.stringify({{cmd: String(call.cmd), args: call.args === undefined ? {{}} : call.args}});
    }} catch (e) {{
      send("quorvel:reply", {{id, reply: JSON.stringify({{err: text(e)}})}});
      return;
    }}
    post(message).then(reply => send("quorvel:reply", {{id, reply: String(reply)}}),
                       e => send("quorvel:reply", {{id, reply: JSON.stringify({{err: text(e)}})}}));
  }});

  Object.defineProperty(window, "__quorvelDeliver", {{
    value: (event, payloadText) => send("quorvel:event", {{event: String(event), payload: String(payloadText)}}),
  }});
}})();
)JS";

// Runs in the page's world before any page script, and keeps its own references to what it
// uses, so page script that replaces JSON, Promise or event methods later changes nothing here.
constexpr const char* kPageApiTemplate = R"JS((() => {{
  "use strict";{own_page_test}
  const parse = JSON.parse, stringify = JSON.stringify, apply = Reflect.apply;
  const hasOwn = Object.prototype.hasOwnProperty;
  const PromiseOf = Promise, MapOf = Map, CustomEventOf = CustomEvent, TypeErrorOf = TypeError;
  const dispatch = EventTarget.prototype.dispatchEvent, addListener = EventTarget.prototype.addEventListener;
  const mapGet = Map.prototype.get, mapSet = Map.prototype.set, mapDelete = Map.prototype.delete;
  const setAdd = Set.prototype.add, setDelete = Set.prototype.delete, SetOf = Set, arrayFrom = Array.from;
  const queue = setTimeout, report = console.error.bind(console), freeze = Object.freeze, define = Object.defineProperty;
  const doc = document;
  const pending = new MapOf();
  const listeners = new MapOf();
  let nextId = 1;

  const fire = (type, value) => apply(dispatch, doc, [new CustomEventOf(type, {{__proto__: null, detail: stringify(value)}})]);

  apply(addListener, doc, ["quorvel:reply", event => {{
    if (typeof event.detail !== "string") return;
    const {{id, reply}} = parse(event.detail);
    const waiting = apply(mapGet, pending, [id]);
    if (!waiting) return;
    apply(mapDelete, pending, [id]);
    let answer;
    try {{
      answer = parse(reply);
    }} catch (e) {{
      return waiting.reject("invalid reply");
    }}
    if (answer === null || typeof answer !== "object") return waiting.reject("invalid reply");
    if (apply(hasOwn, answer, ["err"])) return waiting.reject(answer.err);
    waiting.resolve(answer.ok);
  }}]);

  apply(addListener, doc, ["quorvel:event", event => {{
    if (typeof event.detail !== "string") return;
    const {{event: name, payload}} = parse(event.detail);
    const set = apply(mapGet, listeners, [name]);
    if (!set) return;
    const value = parse(payload);
    for (const entry of arrayFrom(set)) {{
      try {{
        entry.handler(value);
      }} catch (e) {{
        queue(() => {{ throw e; }});
      }}
    }}
  }}]);

  function invoke(cmd, args) {{
    return new PromiseOf((resolve, reject) => {{
      const id = nextId++;
      let detail;
      try {{
        detail = {{__proto__: null, id, cmd: String(cmd), args: args === undefined ? {{}} : args}};
        apply(mapSet, pending, [id, {{__proto__: null, resolve, reject}}]);
        fire("quorvel:call", detail);
      }} catch (e) {{
        apply(mapDelete, pending, [id]);
        reject(e instanceof Error ? e.message : String(e));
      }}
    }});
  }}

  function listen(event, handler) {{
    event = String(event);
    if (typeof handler !== "function") throw new TypeErrorOf("listen needs a function");
    let set = apply(mapGet, listeners, [event]);
    if (!set) apply(mapSet, listeners, [event, set = new SetOf()]);
    const entry = {{__proto__: null, handler}};
    apply(setAdd, set, [entry]);
    const registered = invoke("core:event:listen", {{event}});
    registered.catch(e => report("listen " + event + ": " + e));
    return () => {{
      if (!apply(setDelete, set, [entry])) return;
      registered.then(id => invoke("core:event:unlisten", {{event, id}})).catch(() => {{}});
    }};
  }}

  define(window, "quorvel", {{value: freeze({{__proto__: null, invoke, listen}}), enumerable: true}});
}})();
)JS";

// The finished text belongs inside a function body, since its return is what stops the script on a
// foreign page. With the path "/app" it accepts /app and /app/x but not /application, because the
// prefix compared is "/app/"; the path "/" accepts every path of the origin.
std::string own_page_test(std::string_view own_origin, std::string_view own_path) {
    return fmt::format(kOwnPageTest, fmt::arg("origin", js_string(own_origin)), fmt::arg("path", js_string(own_path)));
}

}  // namespace

// The page test is expanded first and goes in as an argument. fmt does not scan arguments again,
// so braces in the address stay plain text, while the template's own JavaScript braces have to be
// doubled. The handler name is inserted without quotes as a property name, so kMessageHandler must
// stay a valid JavaScript identifier.
std::string bridge_world_script(std::string_view own_origin, std::string_view own_path) {
    return fmt::format(kBridgeWorldTemplate, fmt::arg("own_page_test", own_page_test(own_origin, own_path)),
                       fmt::arg("handler", kMessageHandler));
}

// No handler name goes in here: the page script reaches the native side only through DOM events.
// Its ids count up from 1, and a reply whose id is unknown or already settled is dropped. invoke
// stores resolve and reject before it fires the call, because dispatchEvent runs the bridge
// script's listener before returning, and that listener replies on the spot when it cannot build
// the message.
std::string page_api_script(std::string_view own_origin, std::string_view own_path) {
    return fmt::format(kPageApiTemplate, fmt::arg("own_page_test", own_page_test(own_origin, own_path)));
}

// The bridge world passes this text on without parsing it. The page script parses it once per
// event, so the handlers of one event share a single value, and a change one of them makes is seen
// by those after it. A null payload becomes the text null, which parses back to null.
std::string event_payload_text(const nlohmann::json& payload) {
    return payload.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string event_delivery_script(std::string_view event, const nlohmann::json& payload) {
    // The payload is encoded twice: {"a":1} is first written as JSON text, then js_string makes
    // that the literal "{\"a\":1}". The script thus passes a string, which is what the page
    // script's parse of the payload expects.
    std::string payload_text = event_payload_text(payload);
    // Where the bridge script stopped at its page test, __quorvelDeliver is undefined and the &&
    // ends the expression without an exception. The function is defined in the bridge world, so
    // the script has to run there.
    return "window.__quorvelDeliver && window.__quorvelDeliver(" + js_string(event) + ", " + js_string(payload_text) +
           ");";
}

// The result is nested under "ok", so its own keys cannot be mistaken for the outcome: a value
// {"err":"x"} becomes {"ok":{"err":"x"}} and still resolves, as the page script looks for "err" at
// the top level only.
std::string bridge_resolution(const nlohmann::json& value) {
    return nlohmann::json{{"ok", value}}.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// The bridge script builds the same form when posting a call fails, so one reply listener handles
// both. The presence of "err" decides, not its content: an empty message still rejects. The
// Promise rejects with this plain string, not with an Error object.
std::string bridge_rejection(std::string_view message) {
    return nlohmann::json{{"err", std::string(message)}}.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace quorvel::shell
