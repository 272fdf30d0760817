#include "app/shell/bridge_script.hpp"

#include "core/json_writer.hpp"

namespace qor::app::shell {
namespace {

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

std::string event_dispatch_script(std::string_view event, std::string_view payload_json) {
  const std::string hook = "window." + std::string(kEventHook);
  return hook + " && " + hook + "(" + script_string(event) + ", " + script_string(payload_json) + ");";
}

}  // namespace qor::app::shell
