#include <optional>

#include "manager/operations.hpp"
#include "manager/result_json.hpp"
#include "store/registry.hpp"

namespace qor::manager {

OperationResult list_runtimes(const ManagerContext& context) {
  QOR_TRY(store::VerifiedCatalog catalog, rebuild_catalog(context));
  auto current = store::read_current_registry(context.store_root, catalog);
  // The registry's own text, without the manager's lead: the list still succeeds.
  std::optional<std::string> registry_error;
  if (!current) registry_error = current.error().message;
  return catalog_json(catalog, current ? &*current : nullptr, issue_entries_json(catalog.issues), registry_error);
}

}  // namespace qor::manager
