#pragma once
// Garbage collection: content objects and shards that no installed deployment uses any more are
// deleted, and only once every deployment verifies and every candidate has been examined.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "formats/runtime/armored.hpp"
#include "store/store_error.hpp"

namespace qor::store {

// The files deleted and their bytes: unreferenced objects and shards, and the files of the
// extraction folders killed runs left behind.
struct CollectionOutcome {
  std::uint64_t objects_removed = 0;
  std::uint64_t bytes_reclaimed = 0;
  bool operator==(const CollectionOutcome&) const = default;
};

Result<CollectionOutcome> garbage_collect_store(const std::filesystem::path& store_root,
                                                const std::vector<formats::TrustedPublisher>& trusted);

}  // namespace qor::store
