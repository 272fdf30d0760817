/*
 * Decides whether a client's request may go further. parse_broker_request bounds the size, reads
 * the envelope and runs validate_broker_request, which checks format, id, action type, forbidden
 * member names and finally the shape of the two types that have a fixed one. BrokerRequest::create
 * runs the same validation on requests built in code, but returns its failures without turning
 * them into protocol refusals.
 */
#include "broker/protocol/broker_request.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "broker/protocol/frame.hpp"
#include "core/json_reader.hpp"
#include "core/json_record.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"

namespace qor::broker {
namespace {

constexpr const char* kInvalidId = "runtime-broker request ID is invalid";

// The keys only the broker gives the runtime manager or uses in its answers, in lower case.
constexpr std::array<std::string_view, 9> kAuthorityKeys = {
    "target",       "context",           "storeroot",          "managerpath",         "deploymentroot",
    "executablepath", "trustedpublishers", "registrygeneration", "selectionfingerprint"};

// Matched exactly, case included: "Install" is unsupported.
constexpr std::array<std::string_view, 11> kAllowedTypes = {
    "list",      "inspectPackage", "install",         "verify",          "repair",
    "activate",  "rollback",       "uninstall",       "garbageCollect",  "cancelOperation",
    "installBundledBaseline"};

// Compares whole names, so "StoreRoot" is caught while "targetRequestId" passes although "target"
// is listed.
bool is_authority_key(std::string_view name) {
  return std::any_of(kAuthorityKeys.begin(), kAuthorityKeys.end(),
                     [&](std::string_view key) { return ascii_iequals(name, key); });
}

const json::Record<BrokerRequest>& request_record() {
  static const auto record = json::Record<BrokerRequest>("BrokerRequest", {.array_form = false})
                                 .required("format", &BrokerRequest::format)
                                 .required("formatVersion", &BrokerRequest::format_version)
                                 .required("requestId", &BrokerRequest::request_id)
                                 .required("action", &BrokerRequest::action);
  return record;
}

// The member names of an object, as a set.
bool has_exactly(const json::Object& object, std::initializer_list<std::string_view> names) {
  // With equal counts and every name found, no extra member can remain, as long as names itself
  // has no repeats. A cancellation with a third member fails here, 3 against 2.
  if (object.size() != names.size()) return false;
  return std::all_of(names.begin(), names.end(), [&](std::string_view n) { return object.contains(n); });
}

// Declared ahead because objects and arrays nest in each other and the two functions call one
// another.
Status search_authority_keys(const json::Value& value);

// Sorts pointers, not members, so nothing is copied and the caller's object keeps its order. The
// sort makes the reported name independent of the order the client sent.
Status search_object(const json::Object& object) {
  std::vector<const json::Member*> members;
  members.reserve(object.size());
  for (const json::Member& m : object) members.push_back(&m);
  std::stable_sort(members.begin(), members.end(),
                   [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  for (const json::Member* m : members) {
    if (is_authority_key(m->key)) return fail("runtime-broker clients cannot supply " + m->key);
    // Each value is searched before the next name is looked at: with "a" holding "context" beside
    // a member "target", the error names "context".
    QOR_CHECK(search_authority_keys(m->value));
  }
  return {};
}

// Only member names count; a string value such as "storeRoot" passes, as do numbers and other
// scalars. The recursion goes as deep as the value nests, which the parser limits for client
// requests.
Status search_authority_keys(const json::Value& value) {
  if (const json::Object* object = value.if_object()) return search_object(*object);
  if (const json::Array* array = value.if_array()) {
    for (const json::Value& element : *array) QOR_CHECK(search_authority_keys(element));
  }
  return {};
}

}  // namespace

Status validate_request_id(std::string_view id) {
  // Explicit ranges keep the result independent of the locale and refuse every non-ASCII byte. The
  // id "a-1" passes, "a.1" does not.
  const bool ok = !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  if (!ok) return fail(kInvalidId);
  return {};
}

Status reject_client_authority_keys(const json::Value& value) { return search_authority_keys(value); }

// The order decides which text the client sees when several things are wrong, so moving a check
// changes replies.
Status validate_broker_request(const BrokerRequest& request) {
  if (request.format != kBrokerRequestFormat || request.format_version != kBrokerFormatVersion) {
    return fail("unsupported runtime-broker request format or version");
  }
  QOR_CHECK(validate_request_id(request.request_id));
  const json::Object* action = request.action.if_object();
  if (!action) return fail("runtime-broker action must be an object");
  const json::Value* type_value = action->find("type");
  // A missing type and one that is not a string end in the same error.
  const std::string* type = type_value ? type_value->if_string() : nullptr;
  if (!type) return fail("runtime-broker action type is missing");
  if (std::find(kAllowedTypes.begin(), kAllowedTypes.end(), *type) == kAllowedTypes.end()) {
    return fail("runtime-broker action is unsupported");
  }
  // Runs before the shape checks, so a cancellation that also carries "storeRoot" is told about
  // that name and not about its shape.
  QOR_CHECK(reject_client_authority_keys(request.action));
  if (*type == "cancelOperation") {
    if (!has_exactly(*action, {"type", "targetRequestId"})) return fail("runtime-broker cancellation shape is invalid");
    // The pointer needs no null test because has_exactly has just proved the member present; keep
    // that check first.
    const std::string* target = action->find("targetRequestId")->if_string();
    if (!target) return fail("runtime-broker cancellation target is missing");
    // The target must be a well-formed id, but whether such a run exists is not decided here.
    return validate_request_id(*target);
  }
  // Other types get no check of their operands here beyond the forbidden names.
  if (*type == "installBundledBaseline" && !has_exactly(*action, {"type"})) {
    return fail("bundled-baseline requests cannot supply authority or operands");
  }
  return {};
}

Result<BrokerRequest> BrokerRequest::create(std::string request_id, json::Value action) {
  BrokerRequest request{std::string(kBrokerRequestFormat), kBrokerFormatVersion, std::move(request_id),
                        std::move(action)};
  QOR_CHECK(validate_broker_request(request));
  return request;
}

std::string BrokerRequest::to_json() const {
  json::Writer w;
  w.begin_object();
  w.key("format").string(format);
  w.key("formatVersion").u64(format_version);
  w.key("requestId").string(request_id);
  w.key("action").value(action, json::KeyOrder::sorted);
  w.end_object();
  return std::move(w).take();
}

// The view points into this request's action, so it must not outlive the request or a change to
// it. It looks at the type itself and therefore also works on a request that was never validated.
std::optional<std::string_view> BrokerRequest::cancellation_target() const {
  const json::Value* type = action.find("type");
  const json::Value* target = action.find("targetRequestId");
  if (!type || !target || !type->if_string() || *type->if_string() != "cancelOperation" || !target->if_string()) {
    return std::nullopt;
  }
  return std::string_view(*target->if_string());
}

// An empty or oversized body is turned away before any JSON is read.
Result<BrokerRequest> parse_broker_request(std::string_view body) {
  if (body.empty() || body.size() > kMaxBrokerFrameBytes) {
    return fail(protocol_refusal("broker request must contain between 1 and " +
                                 std::to_string(kMaxBrokerFrameBytes) + " bytes"));
  }
  // Inside the action a repeated member keeps its last value; the envelope refuses repeats.
  auto request = request_record().parse(body, {.max_depth = json::kDefaultMaxDepth,
                                               .duplicates = json::DuplicateKeys::keep_last});
  if (!request) return fail(protocol_refusal("invalid request JSON: " + request.error().message));
  auto checked = validate_broker_request(*request);
  // Validation returns plain text; wrapping it here gives every failure of this function the same
  // refusal kind.
  if (!checked) return fail(protocol_refusal(std::move(checked.error().message)));
  return std::move(*request);
}

}  // namespace qor::broker
