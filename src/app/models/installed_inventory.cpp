/*
 * Checks an installed model folder against the manifest in its own receipt. The receipt is
 * verified first, then the tree is walked into a set of lower-case keys and compared with the
 * declared paths, and only then are the files hashed on several threads. The walk finds files that
 * should not be there; the hashing finds declared files that are missing or altered. The hashing
 * threads share one progress counter, and each has its own read buffer.
 */
#include "app/models/installed_inventory.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "app/models/install_messages.hpp"
#include "app/models/install_paths.hpp"
#include "app/models/installed_copy.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "formats/archive/portable_path.hpp"
#include "formats/model/model_manifest.hpp"
#include "formats/model/model_receipt.hpp"
#include "formats/model/model_text_encoder_dir.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/files.hpp"
#include "platform/files/tree_walk.hpp"
#include "platform/threads/ordered_checks.hpp"

namespace qor::app::models {
namespace {

namespace fs = std::filesystem;
using formats::model_bundle::FileRecord;
using formats::model_bundle::kModelHashChunk;

// Also bounds memory, since each worker keeps one buffer of kModelHashChunk bytes.
constexpr std::size_t kMaxHashWorkers = 4;
constexpr std::string_view kTextEncoderDirName = "text-encoder-dir.txt";

// Looks for extra files only; a declared file that is absent is caught later, when RecordChecks
// tries to open it.
Status check_declared(const InstalledInventory& inventory, const std::vector<FileRecord>& files) {
  std::set<std::string, std::less<>> declared;
  for (const FileRecord& file : files) {
    std::string_view path = file.path;
    // Eight is the length of "payload/". A record "payload/Unet/A.bin" becomes "unet/a.bin", the
    // same form walk_installed_inventory() gives its keys.
    if (path.starts_with("payload/")) path.remove_prefix(8);
    declared.insert(ascii_lowercase(path));
  }
  for (const std::string& key : inventory) {
    if (declared.contains(key) || key == formats::model_bundle::kInstallReceiptName ||
        key == formats::model_bundle::kLicenseAcceptanceName) {
      continue;
    }
    return fail("Installed package contains an undeclared file: " + key);
  }
  return {};
}

// Progress shared by every hashing thread: one report at a time, always growing.
class SharedProgress {
 public:
  SharedProgress(std::uint64_t total, const InstallProgress& progress) : total_(total), progress_(progress) {}

  // The lock covers both the addition and the callback. If it were released between them, two
  // threads could deliver their totals in the wrong order and progress would run backwards. The
  // callback therefore runs under the lock and must not call advance() itself. Its failure, such
  // as a cancel, goes back to the hashing thread and stops that file.
  Status advance(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    if (__builtin_add_overflow(done_, std::uint64_t{bytes}, &done_)) return fail("progress byte count overflow");
    return progress_(done_, total_);
  }

 private:
  std::mutex mutex_;
  std::uint64_t done_ = 0;
  const std::uint64_t total_;
  const InstallProgress& progress_;
};

// Hashes files side by side while reporting what a one-by-one check in manifest order would.
class RecordChecks {
 public:
  // buffers_ takes its size from checks_.workers(), so checks_ must stay declared before it:
  // members are built in declaration order.
  RecordChecks(int root, const std::vector<FileRecord>& files, SharedProgress& progress)
      : root_(root), files_(files), progress_(progress), checks_(files.size(), kMaxHashWorkers),
        buffers_(checks_.workers()) {}

  // The worker number selects the buffer, so two files hashed at the same time do not share one.
  Status run() {
    return checks_.run([this](std::size_t i, std::size_t worker) { return check(i, buffers_[worker]); },
                       "An installed file check stopped unexpectedly.");
  }

 private:
  // Opens the file step by step from the root descriptor instead of by full path, so a folder
  // replaced by a link after the walk is reported as unsafe and not followed.
  Status check(std::size_t i, std::vector<std::uint8_t>& buffer) {
    const FileRecord& record = files_[i];
    QOR_CHECK(formats::check_portable_payload_path(record.path));
    const auto rel = install_relative_path(record.path);
    if (!rel) return fail("Invalid installed inventory path " + record.path);
    const SplitPath split = split_relative_path(*rel);
    auto folder = platform::walk_dir(root_, fs::path(split.folder));
    if (!folder) {
      if (platform::unsafe(folder.error())) return fail("Installed inventory entry is unsafe: " + *rel);
      return fail(installed_file_missing(*rel));
    }
    auto file = platform::open_at(folder->get(), split.name, platform::Access::read);
    if (!file) {
      // ENXIO: a socket, which cannot be opened at all.
      if (platform::unsafe(file.error()) || file.error().code == ENXIO) return fail("Installed inventory entry is unsafe: " + *rel);
      return fail(installed_file_missing(*rel));
    }
    // Tested on the opened file itself, so the answer belongs to the same object that is hashed
    // below.
    if (!file->info.is_regular() || file->info.redirected()) return fail("Installed inventory entry is unsafe: " + *rel);
    auto observe = [&](std::size_t n) -> Status {
      // A file before this one failed: this one's result no longer matters.
      if (checks_.superseded(i)) return fail(std::string());
      return progress_.advance(n);
    };
    // The buffer is kept between files, so a worker pays for the allocation once.
    if (buffer.empty()) buffer.resize(kModelHashChunk);
    QOR_TRY(FileDigest digest, sha256_fd(file->fd.get(), buffer, observe));
    // Size and digest must both match. The size is the count of bytes actually read, not the one
    // the file system states.
    if (digest.byte_count != record.size || digest.hex() != record.sha256) {
      return fail("Installed file failed verification: " + *rel);
    }
    return {};
  }

  const int root_;
  const std::vector<FileRecord>& files_;
  SharedProgress& progress_;
  platform::OrderedChecks checks_;
  std::vector<std::vector<std::uint8_t>> buffers_;  // one per worker, allocated on first use
};

// Checks the content of the file, where the hashing has only shown that its bytes are the signed
// ones. The declared paths are passed along so the text can be judged against them. A file that
// cannot be opened or read gives the same message as a missing one.
Status check_text_encoder_dir(int root, const std::vector<FileRecord>& files) {
  auto file = platform::open_regular_at(root, kTextEncoderDirName);
  if (!file) return fail(std::string(kInstalledTextEncoderDirMissing));
  // One byte over the limit is enough to refuse a file that is too long.
  auto bytes = platform::read_up_to(file->fd.get(), formats::model_bundle::kMaxTextEncoderDirBytes + 1);
  if (!bytes) return fail(std::string(kInstalledTextEncoderDirMissing));
  std::set<std::string> paths;
  for (const FileRecord& f : files) paths.insert(f.path);
  return formats::model_bundle::read_text_encoder_dir(*bytes, paths);
}

}  // namespace

Status walk_installed_inventory(const fs::path& root, InstalledInventory& inventory) {
  auto dir = platform::open_dir_nofollow(root);
  if (!dir) return fail(dir.error());
  return platform::walk_tree(dir->get(), [&](const platform::TreeEntry& entry) -> Status {
    if (entry.info.redirected()) {
      return fail("Installed package contains a redirected entry: " + lossy_utf8((root / entry.rel).string()));
    }
    // Folders are walked through but get no key, so the comparison with the manifest is about
    // files alone.
    if (entry.info.is_directory()) return {};
    const std::string shown = lossy_utf8(entry.rel);
    // Insertion fails when the key exists: "A.bin" and "a.bin" both become "a.bin", and the second
    // one met is refused.
    if (!inventory.insert(ascii_lowercase(shown)).second) {
      return fail("Installed package paths collide on this filesystem: " + shown);
    }
    return {};
  });
}

Result<formats::model_bundle::Manifest> verify_installed_inventory(const fs::path& folder,
                                                                   const InstallProgress& progress) {
  QOR_TRY(formats::model_bundle::Manifest manifest, installed_model_manifest(folder));
  InstalledInventory inventory;
  QOR_CHECK(walk_installed_inventory(folder, inventory));
  QOR_CHECK(check_declared(inventory, manifest.files));

  std::uint64_t total = 0;
  for (const FileRecord& record : manifest.files) {
    // Summed before any hashing, because the total goes with every report. Two files of 10 and 5
    // bytes start the progress at 0 of 15.
    if (__builtin_add_overflow(total, record.size, &total)) return fail("Installed inventory size overflow");
  }
  QOR_CHECK(progress(0, total));
  auto root = platform::open_dir_nofollow(folder);
  if (!root) return fail(root.error());
  SharedProgress shared(total, progress);
  QOR_CHECK(RecordChecks(root->get(), manifest.files, shared).run());
  // Runs after the hashing, so the text being interpreted has already matched its signed digest.
  if (declares_text_encoder_dir(manifest.files)) QOR_CHECK(check_text_encoder_dir(root->get(), manifest.files));
  return manifest;
}

Result<formats::model_bundle::Manifest> verify_installed_inventory(const fs::path& folder) {
  // The callback always succeeds, so this form cannot be stopped through progress.
  return verify_installed_inventory(folder, [](std::uint64_t, std::uint64_t) -> Status { return {}; });
}

}  // namespace qor::app::models
