#include "app/shell/bridge_script.hpp"

#include "core/json_writer.hpp"

namespace qor::app::shell {
namespace {

constexpr std::string_view kScript = R"((function () {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__QOR__")) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.qor;
  if (!channel) return;
  var listeners = new Map();
  var nextId = 1;
  function invoke(command, args) {
    var text;
    try {
      text = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    if (typeof text !== "string") text = "null";
    return channel.postMessage([String(command), text]).then(function (reply) {
      if (Array.isArray(reply) && reply[0] === true) return reply[1];
      throw Array.isArray(reply) ? reply[1] : "The command ended without an answer.";
    });
  }
  function listen(event, handler) {
    var name = String(event);
    var id = nextId++;
    var named = listeners.get(name);
    if (!named) {
      named = new Map();
      listeners.set(name, named);
    }
    named.set(id, handler);
    return Promise.resolve(function unlisten() {
      var current = listeners.get(name);
      if (current) current.delete(id);
    });
  }
  function dispatch(event, payloadText) {
    var named = listeners.get(event);
    if (!named) return;
    var payload;
    try {
      payload = JSON.parse(payloadText);
    } catch (e) {
      return;
    }
    Array.from(named.values()).forEach(function (handler) {
      try {
        handler({ event: event, payload: payload });
      } catch (e) {
        console.error(e);
      }
    });
  }
  var fixed = { enumerable: false, configurable: false, writable: false };
  Object.defineProperty(window, "__QOR__",
    Object.assign({ value: Object.freeze({ invoke: invoke, listen: listen }) }, fixed));
  Object.defineProperty(window, "__QOR_EVENT__", Object.assign({ value: dispatch }, fixed));
})();
)";

// A JSON string is a valid script string literal once the two line separators, which older
// script engines refuse inside literals, are escaped too.
std::string script_string(std::string_view text) {
  std::string quoted;
  json::append_quoted(quoted, text);
  std::string out;
  out.reserve(quoted.size());
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    if (quoted.compare(i, 3, "\xE2\x80\xA8") == 0) {
      out += "\\u2028";
      i += 2;
    } else if (quoted.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += "\\u2029";
      i += 2;
    } else {
      out += quoted[i];
    }
  }
  return out;
}

}  // namespace

std::string_view bridge_script() { return kScript; }

std::string event_dispatch_script(std::string_view event, std::string_view payload_json) {
  return "window.__QOR_EVENT__ && window.__QOR_EVENT__(" + script_string(event) + ", " +
         script_string(payload_json) + ");";
}

}  // namespace qor::app::shell
