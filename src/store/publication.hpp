#pragma once
// Publication: a verified, extracted runtime becomes a deployment at its identity path. Objects
// are written first, the deployment is assembled from hard links in a private staging folder,
// checked whole, and made visible by one directory rename; it is checked again in place.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "formats/runtime/armored.hpp"
#include "store/store_error.hpp"

namespace qor::store {

// What a publication may do with the files of its source.
enum class SourceUse {
  copy,  // they stay the caller's: each new object is a copy
  // They are the store's own extraction in its runtime-staging, dropped once the publication
  // ends: a file whose content becomes a new object is moved into place instead of copied (still
  // hashed against its record). A source anywhere else is copied all the same.
  take,
};

// One runtime to publish: its verified control files, its payload file count, the private folder
// that holds its payload at the records' paths, and what may be done with its files.
struct RuntimeToPublish {
  const formats::AuthenticatedManifest& authenticated;
  std::uint64_t payload_file_count = 0;
  std::filesystem::path source_root;
  SourceUse source_use = SourceUse::copy;
};

struct PublicationOutcome {
  std::filesystem::path deployment_path;
  std::string manifest_sha256;
  std::uint64_t objects_created = 0;  // records whose object or shard this publication wrote
  std::uint64_t objects_reused = 0;   // the other records
  bool already_installed = false;

  std::string_view disposition() const { return already_installed ? "alreadyInstalled" : "installed"; }
};

// Publishes one runtime under the store's install lock; the store is created when missing.
Result<PublicationOutcome> publish_runtime(const std::filesystem::path& store_root,
                                           const RuntimeToPublish& runtime);

// Publishes the runtimes in order under one hold of the lock, sharing object and link-count
// state, so content written for one counts as reused by the next. The first failure ends the
// batch; runtimes published before it stay published.
Result<std::vector<PublicationOutcome>> publish_runtime_batch(const std::filesystem::path& store_root,
                                                              const std::vector<RuntimeToPublish>& runtimes);

}  // namespace qor::store
