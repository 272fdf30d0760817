/*
 * Forwards reads and changes of the privacy switches to one engine route, GET for the first and
 * POST for the second. A change has to pass is_privacy_change_request before the link is used, and
 * the handlers hold nothing but a shared link.
 */
#include "app/studio/privacy_controls.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <vector>


namespace qor::app::studio {
namespace {

using engine::EngineEndpoint;
using engine::HttpMethod;

constexpr std::array<std::string_view, 4> kPrivacySwitches = {"windowsHidden", "blurAllPreviews",
                                                              "hideSensitiveText", "hideCoveredFolders"};

// Both halves must hold: a known name with 1 or "true" as its value is refused, and so is a
// boolean under a name that differs only in case.
bool is_privacy_switch(const json::Member& member) {
  return member.value.is_bool() &&
         std::find(kPrivacySwitches.begin(), kPrivacySwitches.end(), member.key) != kPrivacySwitches.end();
}

}  // namespace

bool is_privacy_change_request(const json::Value& request) {
  const json::Object* members = request.if_object();
  // The empty object needs its own test, because all_of over an empty range is true and would
  // accept it.
  if (!members || members->empty()) return false;
  // Examined in ascending byte order of the names; every fault gives the same answer.
  std::vector<const json::Member*> sorted;
  sorted.reserve(members->size());
  // These pointers refer into request, which stays unmodified while sorted is in use.
  for (const json::Member& member : *members) sorted.push_back(&member);
  std::sort(sorted.begin(), sorted.end(), [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  return std::all_of(sorted.begin(), sorted.end(), [](const json::Member* member) { return is_privacy_switch(*member); });
}

Result<json::Value> get_privacy_controls(const engine::EngineLink& link) {
  return link.request({EngineEndpoint::privacy_controls, HttpMethod::get, std::nullopt, std::nullopt});
}

Result<json::Value> set_privacy_controls(json::Value request, const engine::EngineLink& link) {
  // Checked while request is still whole; it is moved into the engine request only afterwards.
  if (!is_privacy_change_request(request)) return fail("Invalid privacy settings.");
  return link.request({EngineEndpoint::privacy_controls, HttpMethod::post, std::move(request), std::nullopt});
}

Status install_privacy_commands(shell::Router& router, std::shared_ptr<const engine::EngineLink> link) {
  QOR_CHECK(router.install<"get_privacy_controls">([link](auto&) { return get_privacy_controls(*link); }));
  QOR_CHECK(router.install<"set_privacy_controls">([link](auto& args) {
    return set_privacy_controls(args.value("request"), *link);
  }));
  return {};
}

}  // namespace qor::app::studio
