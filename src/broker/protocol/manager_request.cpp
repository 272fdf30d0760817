/*
 * Assembles the JSON request for a runtime manager run and turns it into text.
 * build_manager_request wraps the caller's action, unchanged, in a context made of the store root,
 * one trusted publisher key and a fixed target; manager_request_text then serializes the result.
 */
#include "broker/protocol/manager_request.hpp"

#include "core/json_writer.hpp"

namespace qor::broker {
namespace {

// Drops a CR only when an LF follows directly, so "a\r\nb\r" becomes "a\nb\r" and a lone CR stays.
std::string lf_only(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

json::Array strings(std::initializer_list<std::string_view> items) {
  json::Array out;
  for (std::string_view item : items) out.emplace_back(item);
  return out;
}

// The host the broker's runtimes are built for: the literal profile the packages name.
json::Object broker_target() {
  json::Object target;
  target.push_back("os", "windows");
  target.push_back("cpu", "arm64");
  target.push_back("accelerators", strings({"qualcomm-qnn", "windows-mediafoundation", "cpu"}));
  target.push_back("deviceFamily", "snapdragon-x2");
  target.push_back("pythonAbis", strings({"cp312-win_arm64", "cp314-win_arm64", "native-win_arm64"}));
  return target;
}

}  // namespace

json::Value build_manager_request(const json::Value& action, std::string_view store_root,
                                  std::string_view publisher_key) {
  json::Array publishers;
  publishers.emplace_back(lf_only(publisher_key));
  json::Object context;
  context.push_back("storeRoot", store_root);
  context.push_back("trustedPublishers", std::move(publishers));
  context.push_back("target", broker_target());
  json::Object request;
  request.push_back("format", "qorruntime-manager-request");
  request.push_back("formatVersion", 1);
  request.push_back("context", std::move(context));
  request.push_back("action", action);
  return request;
}

// Sorting the keys makes the text independent of the order in which the members were pushed above.
std::string manager_request_text(const json::Value& request) { return json::to_compact(request, json::KeyOrder::sorted); }

}  // namespace qor::broker
