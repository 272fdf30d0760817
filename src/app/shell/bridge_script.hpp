#pragma once
// What the page's bridge and the shell share. The bridge script itself is part of the front end
// (web/src/injected), built and embedded with it; it defines the page's global `__QOR__`:
//
//   __QOR__.invoke(command, args) -> Promise
//       resolves with the command's JSON result, rejects with its error sentence (a string);
//   __QOR__.listen(event, handler) -> Promise of an unlisten function
//       handler receives { event, payload } for every native event of that name.
//
// A call travels over the script message channel kBridgeChannel as [command, the arguments as
// JSON text]; the native side replies [true, result] or [false, message]. Native events arrive
// through event_dispatch_script(). The build hands these names to the page's code too
// (web/src/generated/commands.ts), so the two sides cannot drift apart.
#include <string>
#include <string_view>

namespace qor::app::shell {

inline constexpr std::string_view kBridgeChannel = "qor";
inline constexpr std::string_view kBridgeGlobal = "__QOR__";
inline constexpr std::string_view kEventHook = "__QOR_EVENT__";

// A script that hands one native event to the page's listeners. The payload is JSON text; the
// page parses it, so no text given here can run as script.
std::string event_dispatch_script(std::string_view event, std::string_view payload_json);

}  // namespace qor::app::shell
