#pragma once
// The script the shell injects into the page before any of the page's own scripts run. It defines
// the page's bridge to the native side as the global object `window.__QOR__`:
//
//   __QOR__.invoke(command, args) -> Promise
//       resolves with the command's JSON result, rejects with its error sentence (a string);
//   __QOR__.listen(event, handler) -> Promise of an unlisten function
//       handler receives { event, payload } for every native event of that name.
//
// A call travels over the script message channel "qor" as [command, the arguments as JSON text];
// the native side replies [true, result] or [false, message]. Native events arrive through
// event_dispatch_script().
#include <string>
#include <string_view>

namespace qor::app::shell {

inline constexpr std::string_view kBridgeChannel = "qor";

// The injected script, byte for byte (its SHA-256 goes into the page's policy).
std::string_view bridge_script();

// A script that hands one native event to the page's listeners. The payload is JSON text; the
// page parses it, so no text given here can run as script.
std::string event_dispatch_script(std::string_view event, std::string_view payload_json);

}  // namespace qor::app::shell
