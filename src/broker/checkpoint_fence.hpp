#pragma once
// The identities and change positions a checkpoint rests on, over the change fence of
// platform/files/change_fence.hpp: an entry's identity (volume serial, file reference), a writable
// runtime root's, the fence position of the data root's file system, the scan from one position
// to another over what a checkpoint tracks, and the walk that collects the tracked folders of a
// root. Every failure is the message the broker shows.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <unordered_set>

#include "broker/restart_checkpoint.hpp"
#include "core/result.hpp"
#include "platform/files/change_fence.hpp"

namespace qor::broker {

// The writable runtime roots below the data root, in the order a checkpoint records them.
inline constexpr std::array<std::string_view, 2> kTrackedRoots = {"runtime-store", "runtimes"};

// The most entries one scan examines (as many as 64 MiB of the smallest journal records).
inline constexpr std::size_t kMaxFenceEntries = 1048576;

using TrackedSet = std::unordered_set<std::uint64_t>;

// The identity of what path leads to, links followed.
Result<platform::FileIdentity> file_identity(const std::filesystem::path& path);

// The file reference of a runtime root: a folder that is neither a link nor a mount point.
Result<std::uint64_t> root_identity(const std::filesystem::path& path);

// The fence position of the data root's file system now.
Result<JournalPosition> query_change_journal(const std::filesystem::path& data_root, const platform::FenceClock& clock);

// What a checkpoint guards: the two roots below the data root, and the image with its folder.
struct TrackedScope {
  std::filesystem::path data_root;
  std::filesystem::path image_path;
};

// Whether anything tracked changed between the positions from and to.
Result<bool> scan_change_journal(std::int64_t from, std::int64_t to, const TrackedSet& tracked,
                                 const TrackedScope& scope);

// Adds root and every folder below it to tracked; fails on a link or mount point anywhere below,
// and once tracked holds more than 100,000 references.
Status track_root_folders(const std::filesystem::path& root, TrackedSet& tracked);

}  // namespace qor::broker
