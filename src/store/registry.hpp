#pragma once
// The registry's entry points for the runtime manager: the host identity, the verified catalog,
// the current selection, activation, rollback and the uninstall check.
#include "store/activation.hpp"
#include "store/catalog.hpp"
#include "store/host_identity.hpp"
#include "store/registry_error.hpp"
#include "store/registry_removal.hpp"
#include "store/selection_resolution.hpp"
