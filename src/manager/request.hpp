#pragma once
// The one request of a run: envelope, context (store root, trusted publishers, host) and the
// action, a JSON object tagged by its member "type". Reading checks the document's shape only
// (names, kinds, presence, uniqueness); the runner and the operations check the values.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json_record.hpp"
#include "core/result.hpp"

namespace qor::manager {

inline constexpr std::string_view kRequestFormat = "qorruntime-manager-request";
inline constexpr std::uint32_t kRequestFormatVersion = 1;

struct TargetInput {
  std::string os;
  std::string cpu;
  std::vector<std::string> accelerators;
  std::string device_family;
  std::vector<std::string> python_abis;
  static const json::Record<TargetInput>& json_record();
};

struct ContextInput {
  std::string store_root;
  std::vector<std::string> trusted_publishers;
  TargetInput target;
  static const json::Record<ContextInput>& json_record();
};

struct BaselinePackageInput {
  std::string package_path;
  std::string expected_manifest_sha256;
  static const json::Record<BaselinePackageInput>& json_record();
};

struct CapabilityInput {
  std::string id;
  std::string version;
  static const json::Record<CapabilityInput>& json_record();
};

namespace action {

struct InspectPackage {
  std::string package_path;
  static const json::Record<InspectPackage>& json_record();
};
struct Install {
  std::string package_path;
  std::string expected_manifest_sha256;
  static const json::Record<Install>& json_record();
};
struct InstallBaseline {
  std::vector<BaselinePackageInput> packages;
  std::vector<std::string> activation_order;
  static const json::Record<InstallBaseline>& json_record();
};
struct InstallBaselineBundle {
  std::string baseline_path;
  std::string expected_baseline_sha256;
  std::vector<std::string> activation_order;
  static const json::Record<InstallBaselineBundle>& json_record();
};
struct List {};
struct Verify {
  std::string deployment_path;
  static const json::Record<Verify>& json_record();
};
struct Repair {
  std::string deployment_path;
  static const json::Record<Repair>& json_record();
};
struct Activate {
  std::string manifest_sha256;
  static const json::Record<Activate>& json_record();
};
struct Rollback {};
struct Uninstall {
  std::string manifest_sha256;
  std::vector<CapabilityInput> protected_capabilities;  // absent: none
  bool allow_rollback_loss = false;                     // absent: false
  static const json::Record<Uninstall>& json_record();
};
struct GarbageCollect {};

}  // namespace action

// In the declared order, which is also the order of the names in the unknown-action text.
using Action = std::variant<action::InspectPackage, action::Install, action::InstallBaseline,
                            action::InstallBaselineBundle, action::List, action::Verify, action::Repair,
                            action::Activate, action::Rollback, action::Uninstall, action::GarbageCollect>;

// The "type" word of each alternative, by index.
inline constexpr std::string_view kActionNames[] = {
    "inspectPackage", "install", "installBaseline", "installBaselineBundle", "list",          "verify",
    "repair",         "activate", "rollback",       "uninstall",             "garbageCollect",
};
static_assert(std::size(kActionNames) == std::variant_size_v<Action>);

inline std::string_view action_name(const Action& action) { return kActionNames[action.index()]; }

struct ManagerRequest {
  std::string format;
  std::uint32_t format_version = 0;
  ContextInput context;
  Action action;
  static const json::Record<ManagerRequest>& json_record();
};

// The whole request as read; a refusal is "<description> at line L column C".
Result<ManagerRequest> parse_manager_request(std::string_view bytes);

}  // namespace qor::manager
