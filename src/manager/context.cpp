/*
 * Turns a manager request into the context that operations work with, stopping at the first check
 * that fails and giving each kind of failure its own error category.
 */
#include "manager/context.hpp"

#include <set>

#include "manager/request_path.hpp"

namespace qor::manager {

Result<std::vector<formats::TrustedPublisher>> parse_trusted_publishers(const std::vector<std::string>& entries) {
  if (entries.empty() || entries.size() > kMaxTrustedPublishers) {
    return fail(invalid_request("trusted publisher count must be between 1 and " +
                                std::to_string(kMaxTrustedPublishers)));
  }
  std::vector<formats::TrustedPublisher> out;
  std::set<std::string> seen;
  for (const std::string& entry : entries) {
    // The size is bounded before parsing, so an oversized entry never reaches the key parser.
    if (entry.size() > formats::kMaxControlFileBytes) {
      return fail(invalid_request("trusted publisher control exceeds 256 bytes"));
    }
    auto publisher = formats::parse_trusted_publisher(entry);
    if (!publisher) return fail(verification_failed(publisher.error()));
    // The key ID is known only after parsing, so the duplicate check has to follow it. It must
    // also come before the move below, since the message still reads the publisher.
    if (!seen.insert(publisher->key_id).second) {
      return fail(invalid_request("duplicate trusted publisher: " + publisher->key_id));
    }
    out.push_back(std::move(*publisher));
  }
  return out;
}

Result<ManagerContext> build_manager_context(const ManagerRequest& request) {
  if (request.format != kRequestFormat || request.format_version != kRequestFormatVersion) {
    return fail(invalid_request("unsupported runtime-manager request format or version"));
  }
  const ContextInput& input = request.context;
  QOR_TRY(std::filesystem::path root, validate_request_path(input.store_root, "runtime store root"));
  QOR_TRY(auto trusted, parse_trusted_publishers(input.trusted_publishers));
  const TargetInput& t = input.target;
  // from_target may refuse the described host; that is reported as a registry failure and not as
  // an invalid request.
  auto host = store::HostIdentity::from_target(t.os, t.cpu, t.accelerators, t.device_family, t.python_abis);
  if (!host) return fail(registry_failed(host.error()));
  // The health gate is default-constructed: the request has no influence on how runtimes are
  // probed.
  return ManagerContext{std::move(root), std::move(trusted), std::move(*host), HealthGate{}};
}

}  // namespace qor::manager
