#pragma once
// The request the broker writes to a runtime manager run: the client's action together with what
// only the broker supplies (the store root, its trusted publisher, the target it serves). The
// development content runs the manager with the same request.
#include <string>
#include <string_view>

#include "core/json_value.hpp"

namespace qor::broker {

// The manager request (format "qorruntime-manager-request" version 1) for action on the store at
// store_root, trusting publisher_key (an armored public key; a CR LF in it becomes LF).
json::Value build_manager_request(const json::Value& action, std::string_view store_root,
                                  std::string_view publisher_key);

// Compact JSON with the members of every object in byte order of their names, no line end.
std::string manager_request_text(const json::Value& request);

}  // namespace qor::broker
