#include "manager/runner.hpp"

#include <string>

#include "manager/context.hpp"
#include "platform/files/files.hpp"
#include "store/extraction_staging.hpp"
#include "store/lifecycle.hpp"

namespace qor::manager {

namespace {

constexpr DispatchRow kDispatchTable[] = {
    {"verify", "Verifying Publisher, Signature, And Files", false},           // inspectPackage
    {"verify", "Verifying Publisher, Signature, And Files", true},            // install
    {"", "", true},                                                           // installBaseline
    {"", "", true},                                                           // installBaselineBundle
    {"catalog", "Verifying Installed Runtime Receipts", false},               // list
    {"verify", "Verifying Installed Runtime And Content Objects", false},     // verify
    {"repair", "Repairing From Signed Receipt And Content Objects", false},   // repair
    {"catalog", "Resolving Runtime Dependencies", true},                      // activate
    {"rollback", "Validating Immediate Runtime Rollback", false},             // rollback
    {"uninstall", "Checking Runtime And Model Dependencies", false},          // uninstall
    {"collect", "Verifying Receipts And Unreferenced Objects", false},        // garbageCollect
};
static_assert(std::size(kDispatchTable) == std::variant_size_v<Action>);

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;  // clang 16 does not deduce aggregate bases by itself

// Every action but the three that only read.
bool changes_store(const Action& action) {
  return !std::holds_alternative<action::List>(action) && !std::holds_alternative<action::InspectPackage>(action) &&
         !std::holds_alternative<action::Verify>(action);
}

// The line a terminal write failure leaves on standard error; nothing more can be done.
void report_on(int error_fd, std::string_view what, const Error& e) {
  (void)platform::write_all(error_fd, std::string(what) + e.message + "\n");
}

}  // namespace

const DispatchRow& dispatch_row(const Action& action) { return kDispatchTable[action.index()]; }

OperationResult dispatch_action(const ManagerContext& context, const Action& action, ProgressWriter& writer) {
  const DispatchRow& row = dispatch_row(action);
  const std::string_view word = action_name(action);
  if (!row.phase.empty()) QOR_CHECK(emit_progress(writer, word, row.phase, row.message));
  // An interrupted change is settled before the operation looks at the store: a retried uninstall
  // then finds the runtime in place or gone, never held aside by the killed run.
  if (changes_store(action)) {
    if (auto recovered = store::recover_before_store_change(context.store_root); !recovered) {
      return fail(store_failed(recovered.error()));
    }
  }
  return std::visit(
      Overloaded{
          [&](const action::InspectPackage& a) { return inspect_package(context, a.package_path); },
          [&](const action::Install& a) {
            return install_package(context, a.package_path, a.expected_manifest_sha256, word, writer);
          },
          [&](const action::InstallBaseline& a) {
            return install_baseline(context, a.packages, a.activation_order, word, writer);
          },
          [&](const action::InstallBaselineBundle& a) {
            return install_baseline_bundle(context, a.baseline_path, a.expected_baseline_sha256, a.activation_order,
                                           word, writer);
          },
          [&](const action::List&) { return list_runtimes(context); },
          [&](const action::Verify& a) { return verify_deployment_action(context, a.deployment_path); },
          [&](const action::Repair& a) { return repair_deployment_action(context, a.deployment_path); },
          [&](const action::Activate& a) { return activate_runtime(context, a.manifest_sha256, word, writer); },
          [&](const action::Rollback&) { return rollback_selection(context); },
          [&](const action::Uninstall& a) {
            return uninstall_runtime(context, a.manifest_sha256, a.protected_capabilities, a.allow_rollback_loss);
          },
          [&](const action::GarbageCollect&) { return garbage_collect(context); },
      },
      action);
}

OperationResult run_request(std::string_view bytes, ProgressWriter& writer) {
  if (bytes.empty() || bytes.size() > kMaxRequestBytes) {
    return fail(invalid_request("request must contain between 1 and " +
                                std::to_string(kMaxRequestBytes) + " bytes"));
  }
  auto request = parse_manager_request(bytes);
  if (!request) return fail(invalid_request("invalid request JSON: " + request.error().message));
  QOR_TRY(ManagerContext context, build_manager_context(*request));
  // A run that changes the store first removes what killed runs left of their extractions; the
  // operation itself meets any fault of the store, so the sweep's own is not reported. Garbage
  // collection sweeps them itself and counts what it removed.
  if (changes_store(request->action) && !std::holds_alternative<action::GarbageCollect>(request->action)) {
    (void)store::remove_abandoned_extractions(context.store_root);
  }
  return dispatch_action(context, request->action, writer);
}

int run(int input_fd, int output_fd, int error_fd) {
  // One byte more than the largest request shows an oversized one without reading it all.
  auto bytes = platform::read_up_to(input_fd, kMaxRequestBytes + 1);
  if (!bytes) {
    report_on(error_fd, "could not read runtime-manager request: ", bytes.error());
    return 2;
  }
  ProgressWriter writer(output_fd);
  OperationResult outcome = run_request(*bytes, writer);
  if (outcome) {
    auto written = write_manager_message(writer, ManagerMessage::result(std::move(*outcome)));
    if (written) return 0;
    report_on(error_fd, "could not write runtime-manager result: ", written.error());
    return 2;
  }
  auto written = write_manager_message(writer, ManagerMessage::error(outcome.error()));
  if (written) return 1;
  report_on(error_fd, "could not write runtime-manager error: ", written.error());
  return 2;
}

}  // namespace qor::manager
