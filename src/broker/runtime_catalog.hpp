#pragma once
// The merged catalog of the system and writable stores: collected by manager list runs (or with
// the image-bound catalog standing for the system store), cached, backed by the restart checkpoint
// where it can be, refreshed after each change and warmed once at start. list and
// installBundledBaseline are answered from it.
#include <sys/types.h>

#include <optional>
#include <string_view>

#include "broker/broker_state.hpp"
#include "broker/protocol/broker_error.hpp"
#include "broker/protocol/broker_request.hpp"
#include "broker/protocol/byte_stream.hpp"
#include "broker/restart_checkpoint.hpp"

namespace qor::broker {

// Lists both stores without forwarding progress and merges them. requester is the user whose
// request the runs serve (none for the broker's own).
Result<CatalogMessages> collect_runtime_catalog(BrokerState& state, const BrokerRequest& request,
                                                std::optional<uid_t> requester);

// collect_runtime_catalog with the progress of both runs sent to client as it comes.
Result<CatalogMessages> answer_list_request(BrokerState& state, const BrokerRequest& request, ByteStream& client,
                                            std::optional<uid_t> requester);

// Brings the cache up to date before it is used: a checkpoint-backed cache is revalidated, and
// dropped when its checkpoint no longer holds.
Status load_catalog(BrokerState& state);

// The change position before a catalog is built; none without a checkpoint or when it cannot be
// read (which is printed). The first one lies past the start's own writes to the writable store,
// waiting up to 3 s for that.
std::optional<JournalPosition> bracket_catalog_verification(BrokerState& state);

// Checkpoints the catalog just cached when it can (a failure is printed and leaves the catalog
// memory-only), and records whether the cache is now checkpoint-backed.
void persist_verified_catalog(BrokerState& state, const std::optional<JournalPosition>& bracket,
                              const CatalogMessages& catalog);

// The catalog path for list and installBundledBaseline, under the operation lock: answers from
// the cache, or builds the catalog (a list streams its runs' progress; the baseline request lists
// silently, as its client expects no list progress), answers, then caches and persists it.
Status serve_catalog_request(BrokerState& state, const BrokerRequest& request, std::string_view type,
                             ByteStream& client, std::optional<uid_t> requester);

// The start-up list ("service-startup") with its replies dropped; fails when no catalog is cached
// at its end.
Status warm_up_catalog(BrokerState& state);

}  // namespace qor::broker
