/*
 * Turns the bytes of a request into a ManagerRequest, whose action is one alternative of a
 * variant. Each input struct has a json::Record that maps member names to fields, and the
 * envelope's record hands its action member to the two readers written out here. Those collect the
 * members beside "type", look its word up in kActionNames and use the index to pick a function
 * from kArgumentReaders, which reads the held members through the chosen struct's own record. The
 * members can therefore come in any order, with "type" last if need be.
 */
#include "manager/request.hpp"

#include <array>
#include <optional>
#include <utility>

#include "core/json_reader.hpp"
#include "core/json_text.hpp"

namespace qor::manager {

namespace {

// No writer produces a record as an array of its values: such a document is a wrong kind.
constexpr json::RecordOptions kStrict{.array_form = false};

constexpr std::string_view kActionExpected = "internally tagged enum Action";
constexpr std::string_view kTypeExpected = "variant identifier";

// Reads the held members as the arguments of alternative A. List, Rollback and GarbageCollect
// declare no json_record and so take the second branch, which cannot fail.
template <class A>
Result<Action> action_arguments(const json::Value& held) {
  if constexpr (json::HasRecord<A>) {
    QOR_TRY(A arguments, A::json_record().read(held, json::MemberOrder::stored));
    return Action(std::move(arguments));
  } else {
    // Actions without arguments ignore whatever else the object holds.
    return Action(A{});
  }
}

template <std::size_t... I>
constexpr auto make_argument_readers(std::index_sequence<I...>) {
  return std::array<Result<Action> (*)(const json::Value&), sizeof...(I)>{
      &action_arguments<std::variant_alternative_t<I, Action>>...};
}

constexpr auto kArgumentReaders = make_argument_readers(std::make_index_sequence<std::variant_size_v<Action>>());

// The index found among the names also selects the entry of kArgumentReaders. Each word must
// therefore stand at its alternative's position; the static_assert in the header compares only the
// counts. For example "activate" gives 7, and reader 7 makes an action::Activate.
std::optional<std::size_t> action_index(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kActionNames); ++i) {
    if (kActionNames[i] == name) return i;
  }
  return std::nullopt;
}

std::string unknown_action(std::string_view name) {
  return json::unknown_variant(name, std::span<const std::string_view>(kActionNames));
}

// The action in one pass: "type" is judged where it stands; every other member is held as read,
// repeats included, and read as the named action's arguments once the closing brace is passed.
Status read_action(json::Reader& r, Action& out) {
  QOR_CHECK(r.begin_object(kActionExpected));
  std::optional<std::size_t> index;
  // With {"type":"verify","deploymentPath":"/a","deploymentPath":"/b"} both paths are held here,
  // and the record of Verify refuses the repeat.
  json::Object held;
  while (true) {
    QOR_TRY(std::optional<std::string> key, r.next_key());
    if (!key) break;
    if (*key != "type") {
      QOR_TRY(json::Value value, r.read_value());
      held.push_back(std::move(*key), std::move(value));
      continue;
    }
    // Tested before the value is read, so a second "type" is a duplicate whatever its value is.
    if (index) return fail(r.error(json::duplicate_field("type")));
    QOR_TRY(std::string name, r.read_string(kTypeExpected));
    index = action_index(name);
    // An unknown word ends the read here, and the members after it are not looked at.
    if (!index) return fail(r.error(unknown_action(name)));
  }
  if (!index) return fail(r.error(json::missing_field("type")));
  // The index is within the table, since action_index returns only positions in kActionNames and
  // both have one entry per alternative.
  auto action = kArgumentReaders[*index](json::Value(std::move(held)));
  // The arguments were read from a value, not from the text, so the position has to come from the
  // reader, which has by now passed the closing brace.
  if (!action) return fail(r.locate(std::move(action).error()));
  out = std::move(*action);
  return {};
}

// The same rules over a value already parsed.
Status action_from_value(const json::Value& v, json::MemberOrder, Action& out) {
  const json::Object* object = v.if_object();
  if (!object) return fail(json::invalid_type(json::describe(v), kActionExpected));
  std::optional<std::size_t> index;
  json::Object held;
  for (const json::Member& m : *object) {
    if (m.key != "type") {
      // The value is const, so members are copied here, where read_action moves them.
      held.push_back(m.key, m.value);
      continue;
    }
    if (index) return fail(json::duplicate_field("type"));
    QOR_TRY(std::string name, json::string_from(m.value, kTypeExpected));
    index = action_index(name);
    if (!index) return fail(unknown_action(name));
  }
  if (!index) return fail(json::missing_field("type"));
  QOR_TRY(out, kArgumentReaders[*index](json::Value(std::move(held))));
  return {};
}

}  // namespace

// The record is built on the first call and shared from then on; C++ makes this initialisation of
// a function-local static thread-safe. The strings are the member names of the request format, so
// changing one changes what callers must send, while a C++ field can be renamed freely. The other
// json_record functions work alike.
const json::Record<TargetInput>& TargetInput::json_record() {
  static const auto r = json::Record<TargetInput>("TargetInput", kStrict)
                            .required("os", &TargetInput::os)
                            .required("cpu", &TargetInput::cpu)
                            .required("accelerators", &TargetInput::accelerators)
                            .required("deviceFamily", &TargetInput::device_family)
                            .required("pythonAbis", &TargetInput::python_abis);
  return r;
}

const json::Record<ContextInput>& ContextInput::json_record() {
  static const auto r = json::Record<ContextInput>("ContextInput", kStrict)
                            .required("storeRoot", &ContextInput::store_root)
                            .required("trustedPublishers", &ContextInput::trusted_publishers)
                            .required("target", &ContextInput::target);
  return r;
}

const json::Record<BaselinePackageInput>& BaselinePackageInput::json_record() {
  static const auto r = json::Record<BaselinePackageInput>("BaselinePackageInput", kStrict)
                            .required("packagePath", &BaselinePackageInput::package_path)
                            .required("expectedManifestSha256", &BaselinePackageInput::expected_manifest_sha256);
  return r;
}

const json::Record<CapabilityInput>& CapabilityInput::json_record() {
  static const auto r = json::Record<CapabilityInput>("Capability", kStrict)
                            .required("id", &CapabilityInput::id)
                            .required("version", &CapabilityInput::version);
  return r;
}

namespace action {

const json::Record<InspectPackage>& InspectPackage::json_record() {
  static const auto r =
      json::Record<InspectPackage>("InspectPackage", kStrict).required("packagePath", &InspectPackage::package_path);
  return r;
}

const json::Record<Install>& Install::json_record() {
  static const auto r = json::Record<Install>("Install", kStrict)
                            .required("packagePath", &Install::package_path)
                            .required("expectedManifestSha256", &Install::expected_manifest_sha256);
  return r;
}

const json::Record<InstallBaseline>& InstallBaseline::json_record() {
  static const auto r = json::Record<InstallBaseline>("InstallBaseline", kStrict)
                            .required("packages", &InstallBaseline::packages)
                            .required("activationOrder", &InstallBaseline::activation_order);
  return r;
}

const json::Record<InstallBaselineBundle>& InstallBaselineBundle::json_record() {
  static const auto r = json::Record<InstallBaselineBundle>("InstallBaselineBundle", kStrict)
                            .required("baselinePath", &InstallBaselineBundle::baseline_path)
                            .required("expectedBaselineSha256", &InstallBaselineBundle::expected_baseline_sha256)
                            .required("activationOrder", &InstallBaselineBundle::activation_order);
  return r;
}

const json::Record<Verify>& Verify::json_record() {
  static const auto r = json::Record<Verify>("Verify", kStrict).required("deploymentPath", &Verify::deployment_path);
  return r;
}

const json::Record<Repair>& Repair::json_record() {
  static const auto r = json::Record<Repair>("Repair", kStrict).required("deploymentPath", &Repair::deployment_path);
  return r;
}

const json::Record<Activate>& Activate::json_record() {
  static const auto r = json::Record<Activate>("Activate", kStrict).required("manifestSha256", &Activate::manifest_sha256);
  return r;
}

// The two optional members keep the struct's defaults when absent: no protected capabilities, and
// allow_rollback_loss false, with which uninstall_runtime protects the rollback target.
const json::Record<Uninstall>& Uninstall::json_record() {
  static const auto r = json::Record<Uninstall>("Uninstall", kStrict)
                            .required("manifestSha256", &Uninstall::manifest_sha256)
                            .optional("protectedCapabilities", &Uninstall::protected_capabilities)
                            .optional("allowRollbackLoss", &Uninstall::allow_rollback_loss);
  return r;
}

}  // namespace action

// The format and its version are only read here, not compared with kRequestFormat and
// kRequestFormatVersion. The action needs a custom member because its fields depend on the word in
// "type"; one function reads it from text, the other from a parsed value, and a change to the
// rules of one belongs in both.
const json::Record<ManagerRequest>& ManagerRequest::json_record() {
  static const auto r = json::Record<ManagerRequest>("ManagerRequest", kStrict)
                            .required("format", &ManagerRequest::format)
                            .required("formatVersion", &ManagerRequest::format_version)
                            .required("context", &ManagerRequest::context)
                            .custom(
                                "action", true,
                                [](json::Reader& r, ManagerRequest& out) { return read_action(r, out.action); },
                                [](const json::Value& v, json::MemberOrder order, ManagerRequest& out) {
                                  return action_from_value(v, order, out.action);
                                });
  return r;
}

Result<ManagerRequest> parse_manager_request(std::string_view bytes) {
  // Repeated members inside the action are kept so that its arguments' reader refuses them.
  return ManagerRequest::json_record().parse(
      bytes, {.max_depth = json::kDefaultMaxDepth, .duplicates = json::DuplicateKeys::keep_all});
}

}  // namespace qor::manager
