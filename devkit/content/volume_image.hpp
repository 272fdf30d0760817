#pragma once
// The runtime volume's disk image: a read-only ext4 file system made from a folder by
// "mke2fs -d", which keeps hard links, so a store's deployments keep sharing their objects'
// inodes inside the image.
#include <cstdint>
#include <filesystem>

#include "core/result.hpp"

namespace qor::devkit {

inline constexpr std::uint64_t kImageBlockBytes = 4096;

// What the folder holds, counted the way the volume manifest states it.
struct VolumeInventory {
  std::uint64_t file_count = 0;       // regular file names, as "find -type f" counts them
  std::uint64_t logical_bytes = 0;    // their sizes, one per name
  std::uint64_t allocated_bytes = 0;  // each file once (a hard link adds none), in whole blocks
  std::uint64_t distinct_files = 0;
  std::uint64_t folders = 0;
};

// Walks the folder without following links; a link, a mount point or a special file in it is an
// error (none can go into the image as the store made it).
Result<VolumeInventory> take_inventory(const std::filesystem::path& folder);

// Makes a new image file holding the folder's content, sized for the inventory with room to spare,
// without a journal (nothing ever writes to it).
Status make_ext4_image(const std::filesystem::path& mke2fs, const std::filesystem::path& folder,
                       const VolumeInventory& inventory, const std::filesystem::path& image);

}  // namespace qor::devkit
