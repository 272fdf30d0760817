#pragma once
// The writable store's folders that the restart checkpoint tracks, made by the broker's start as
// the runtime store lays them out: "runtimes", and the registry ("runtime-store/registry", its
// "commits" folder and "registry.lock") as the runtime manager's first run would make it. A fresh
// data root need not hold them yet; made there, before the start takes its first change position,
// these writes of the broker's own are not taken for changes made while the first catalog was
// built, so a first start can keep its restart checkpoint.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace qor::broker {

// Makes what is missing of those folders below store_root. The status-change second of the newest
// entry when anything was made; nothing when everything was there already, or when it could not
// be made (the manager's own run, or the checkpoint, then reports why).
std::optional<std::int64_t> prepare_writable_roots(const std::filesystem::path& store_root);

}  // namespace qor::broker
