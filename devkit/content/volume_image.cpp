/*
 * Sizes and builds an ext4 image from a folder in two steps. take_inventory walks the tree once
 * and counts names, distinct inodes, folders and bytes, and make_ext4_image turns those counts
 * into an inode count and a block count for mke2fs, which fills the image from the folder. The
 * inventory has to describe the same folder, unchanged since the walk, because the image size is
 * fixed before mke2fs reads a file.
 */
#include "content/volume_image.hpp"

#include <chrono>
#include <set>
#include <string>
#include <utility>

#include "content/tool_run.hpp"
#include "core/text.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/tree_walk.hpp"

namespace qor::devkit {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kInodeBytes = 256;
constexpr std::chrono::seconds kMke2fsLimit{300};
constexpr std::uint64_t kSpareBlocks = 1024;  // 4 MiB for the file system's own structures

// Rounds up: 0 bytes take 0 blocks, 1 byte takes 1 and 4097 bytes take 2.
std::uint64_t whole_blocks(std::uint64_t bytes) { return (bytes + kImageBlockBytes - 1) / kImageBlockBytes; }

}  // namespace

Result<VolumeInventory> take_inventory(const fs::path& folder) {
  auto dir = platform::open_dir(folder);
  if (!dir) return fail("could not open " + folder.string() + ": " + dir.error().message);
  VolumeInventory inventory;
  std::set<std::pair<dev_t, ino_t>> seen;
  QOR_CHECK(platform::walk_tree(dir->get(), [&](const platform::TreeEntry& entry) -> Status {
    if (entry.info.redirected() || (!entry.info.is_regular() && !entry.info.is_directory())) {
      return fail("the volume folder holds an entry that is no plain file or folder: " + std::string(entry.rel));
    }
    if (entry.info.is_directory()) {
      ++inventory.folders;
      return {};
    }
    ++inventory.file_count;
    inventory.logical_bytes += entry.info.size;
    // The insertion succeeds only for the first name of an inode, so a 5000-byte file with two
    // hard links adds 10000 to logical_bytes but 8192 to allocated_bytes. The device is part of
    // the key because inode numbers are unique only within one file system.
    if (seen.emplace(entry.info.id.dev, entry.info.id.ino).second) {
      ++inventory.distinct_files;
      inventory.allocated_bytes += whole_blocks(entry.info.size) * kImageBlockBytes;
    }
    return {};
  }));
  return inventory;
}

Status make_ext4_image(const fs::path& mke2fs, const fs::path& folder, const VolumeInventory& inventory,
                       const fs::path& image) {
  // Data, one block per folder and per 64 names for the folder entries, the inode table, then a
  // quarter more and a fixed spare for bitmaps, group descriptors and rounding.
  const std::uint64_t inodes = inventory.distinct_files + inventory.folders + 64;
  // With 4096000 allocated bytes, 10 folders, 128 names and 100 distinct files there are 174
  // inodes, whose table takes 11 blocks, so needed is 1000 + 10 + 2 + 11 = 1023 and blocks is 1023
  // + 255 + 1024 = 2302.
  const std::uint64_t needed = inventory.allocated_bytes / kImageBlockBytes + inventory.folders +
                               inventory.file_count / 64 + whole_blocks(inodes * kInodeBytes);
  const std::uint64_t blocks = needed + needed / 4 + kSpareBlocks;

  std::vector<std::string> args = {"-q", "-t", "ext4", "-O", "^has_journal", "-b", std::to_string(kImageBlockBytes),
                                   "-m", "0", "-N", std::to_string(inodes), "-L", "qor-runtime", "-d",
                                   folder.string(), image.string(), std::to_string(blocks)};
  QOR_TRY(ToolOutput run, run_tool(mke2fs, std::move(args), platform::Environment::current(), kMke2fsLimit));
  if (!run.status.success()) {
    return fail("mke2fs could not make the runtime volume image: " +
                std::string(trim_unicode_white_space(lossy_utf8(run.error + run.output))));
  }
  return {};
}

}  // namespace qor::devkit
