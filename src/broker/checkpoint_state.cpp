/*
 * Keeps the verified catalog across restarts and gives it back only while nothing it rests on has
 * changed. Opening prepares the private folder and the key, then loads an earlier record if one
 * verifies. Building collects identities, proves that no change fell between the caller's bracket
 * and the present, and stores the record on disk and then in memory. Revalidating compares the
 * stored record with the live files and fence, then either moves its position forward or drops it.
 * The record in memory is shared state and is reached only under its lock.
 */
#include "broker/checkpoint_state.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "broker/checkpoint_fence.hpp"
#include "broker/checkpoint_files.hpp"
#include "broker/checkpoint_key.hpp"
#include "core/wipe.hpp"
#include "platform/files/file_info.hpp"
#include "platform/files/private_dir.hpp"

namespace qor::broker {
namespace {

namespace fs = std::filesystem;

// The verified image and its folder: what the build tracks of them, on the fence's volume.
Status track_image(const fs::path& image_path, std::uint32_t fence_serial, TrackedSet& tracked,
                   platform::FileIdentity& image) {
  auto info = platform::stat_path(image_path);
  if (!info) return fail("Could not inspect the verified runtime VHDX: " + platform::message_with_code(info.error()));
  if (info->is_directory() || info->redirected()) return fail("The verified runtime VHDX is redirected or invalid");
  QOR_TRY(image, file_identity(image_path));
  // The fence is queried for the data root's volume, so the image has to lie on that same volume
  // for the fence to cover it.
  if (image.volume_serial != fence_serial) return fail("The verified runtime VHDX is outside the protected change-fence volume");
  tracked.insert(image.file_reference);
  const fs::path parent = image_path.parent_path();
  // A bare file name has an empty parent, and the parent of "/" is "/" itself; neither gives a
  // separate folder to track.
  if (parent.empty() || parent == image_path) return fail("The verified runtime VHDX has no protected parent");
  QOR_TRY(platform::FileIdentity folder, file_identity(parent));
  if (folder.volume_serial != image.volume_serial) {
    return fail("The verified runtime VHDX parent is outside the protected change-fence volume");
  }
  tracked.insert(folder.file_reference);
  return {};
}

// The mounted system store, by its identity alone: it lies on the image's own file system, which
// the fence of the data root does not see.
Result<platform::FileIdentity> system_store_identity(const fs::path& root) {
  auto info = platform::stat_path(root);
  if (!info) return fail("Could not inspect the verified runtime VHDX mount: " + platform::message_with_code(info.error()));
  if (!info->is_directory() || info->redirected()) return fail("The verified runtime VHDX mount is redirected or invalid");
  return file_identity(root);
}

// The bracket holds while volume and fence id are unchanged and its position lies within the
// present range. With a bracket at 500 and a lowest position of 0, a present position of 800
// passes, but 400 fails because the clock went back.
bool bracket_still_valid(const JournalPosition& bracket, const JournalPosition& now) {
  return bracket.volume_serial == now.volume_serial && bracket.journal_id == now.journal_id &&
         now.lowest_valid_usn <= bracket.next_usn && bracket.next_usn <= now.next_usn;
}

}  // namespace

CheckpointState::CheckpointState(platform::UniqueFd dir, CheckpointIdentities identities, const CheckpointKey& key,
                                 const CheckpointSetup& setup)
    : dir_(std::move(dir)),
      identities_(std::move(identities)),
      key_(key),
      clock_(setup.clock),
      diagnostics_(setup.diagnostics) {}

// The object holds its own copy of the key for its whole life, so that copy is cleared here; open
// clears its local one.
CheckpointState::~CheckpointState() { wipe_memory(key_.data(), key_.size()); }

Result<std::unique_ptr<CheckpointState>> CheckpointState::open(const fs::path& state_root,
                                                               const CheckpointIdentities& identities,
                                                               const CheckpointSetup& setup) {
  auto dir = platform::open_private_dir(state_root);
  if (!dir) return fail("Could not create Runtime Broker state: " + platform::message_with_code(dir.error()));
  if (!setup.protector) return fail("Could not protect Runtime Broker checkpoint key: no secret protector");
  // The key is stored in the state folder, so the folder must be open first. It also has to be
  // there before read_checkpoint can verify a seal.
  QOR_TRY(CheckpointKey key, load_or_create_checkpoint_key(dir->get(), *setup.protector));
  Wipe wipe_key(key.data(), key.size());
  auto state = std::make_unique<CheckpointState>(std::move(dir).value(), identities, key, setup);
  auto read = state->read_checkpoint();
  // A checkpoint that cannot be read, fails its seal or belongs to another manager or image does
  // not stop the opening. The broker starts without a record, and the file stays until a later
  // write or removal.
  std::optional<CheckpointData> record = read ? std::move(*read) : std::nullopt;
  auto stored = state->stored_.lock_or(kCheckpointStateLockPoisoned);
  if (!stored) return fail(stored.error().message);
  **stored = std::move(record);
  return state;
}

Status CheckpointState::write_checkpoint(const CheckpointData& data) {
  // The same identity check and size limit apply on reading, so a record that could not be loaded
  // again is refused before the existing file is touched.
  QOR_CHECK(check_checkpoint_identity(data, identities_.manager_sha256, identities_.image_sha256));
  const std::string envelope = seal_checkpoint(key_, data);
  if (envelope.size() > kMaxCheckpointBytes) return fail("Runtime Broker checkpoint exceeded its size limit");
  return write_file_atomically(dir_.get(), kCheckpointFile, envelope);
}

Result<std::optional<CheckpointData>> CheckpointState::read_checkpoint() {
  QOR_TRY(std::optional<std::string> text, read_state_file(dir_.get(), kCheckpointFile, kMaxCheckpointBytes));
  if (!text) return std::optional<CheckpointData>();
  // The seal is verified before the identity is judged, so no field of an unauthenticated record
  // is used.
  QOR_TRY(CheckpointData data, open_checkpoint(key_, *text));
  QOR_CHECK(check_checkpoint_identity(data, identities_.manager_sha256, identities_.image_sha256));
  return std::optional<CheckpointData>(std::move(data));
}

Result<std::optional<CheckpointData>> CheckpointState::stored() {
  QOR_TRY(auto stored, stored_.lock_or(kCheckpointStateLockPoisoned));
  return *stored;
}

Status CheckpointState::invalidate() {
  {
    QOR_TRY(auto stored, stored_.lock_or(kCheckpointStateLockPoisoned));
    stored->reset();
  }
  remove_checkpoint_file(dir_.get(), diagnostics_);
  return {};
}

Result<JournalPosition> CheckpointState::query_change_journal() {
  // The qualifier is needed because this method's name hides the free function of the same name.
  return broker::query_change_journal(identities_.data_root, clock_);
}

// The bracket must be a position taken before the caller began verifying, since only changes from
// there on are looked for. Any failure before the write leaves both the old file and the stored
// record as they were.
Status CheckpointState::build_catalog_checkpoint(const JournalPosition& bracket, const CatalogMessages& catalog) {
  TrackedSet tracked;
  std::vector<RootIdentity> roots;
  for (std::string_view name : kTrackedRoots) {
    const fs::path root = identities_.data_root / name;
    QOR_TRY(std::uint64_t reference, root_identity(root));
    roots.push_back({std::string(name), reference});
    QOR_CHECK(track_root_folders(root, tracked));
  }
  QOR_TRY(JournalPosition before, query_change_journal());
  platform::FileIdentity image;
  QOR_CHECK(track_image(identities_.image_path, before.volume_serial, tracked, image));
  QOR_TRY(platform::FileIdentity store, system_store_identity(identities_.system_store_root));

  std::vector<std::uint64_t> references(tracked.begin(), tracked.end());
  // The set's iteration order is unspecified, so sorting gives equal sets the same sealed text.
  std::sort(references.begin(), references.end());

  // Queried again after all identities are collected, so the scan also covers the time spent
  // collecting. With a bracket at 500 and a position of 800 now, changes since 500 are looked for,
  // and the record keeps 800 as the start of the next scan.
  QOR_TRY(JournalPosition now, query_change_journal());
  if (!bracket_still_valid(bracket, now)) return fail("The change fence changed during runtime verification");
  QOR_TRY(bool changed, scan_change_journal(bracket.next_usn, now.next_usn, tracked,
                                            {identities_.data_root, identities_.image_path}));
  if (changed) return fail("Runtime files changed while the verified catalog was built");

  CheckpointData data;
  data.format = std::string(kCheckpointFormat);
  data.format_version = kCheckpointFormatVersion;
  data.manager_sha256 = identities_.manager_sha256;
  data.runtime_volume_sha256 = identities_.image_sha256;
  data.runtime_volume_file_reference = image.file_reference;
  data.runtime_store_volume_serial = store.volume_serial;
  data.runtime_store_file_reference = store.file_reference;
  data.volume_serial = now.volume_serial;
  data.journal_id = now.journal_id;
  data.next_usn = now.next_usn;
  data.roots = std::move(roots);
  data.directory_references = std::move(references);
  data.catalog = catalog;
  // The file comes first: if writing fails, the record in memory is not replaced.
  QOR_CHECK(write_checkpoint(data));

  QOR_TRY(auto stored, stored_.lock_or(kCheckpointStateLockPoisoned));
  *stored = std::move(data);
  return {};
}

// Returns the fence position up to which the record was found to hold, or nothing. An error counts
// the same as a mismatch, so a file that cannot be inspected costs the record. The identity
// comparisons come before the scan, which may examine many entries.
std::optional<JournalPosition> CheckpointState::still_holds(const CheckpointData& record) {
  using Holds = std::optional<JournalPosition>;
  if (!check_checkpoint_identity(record, identities_.manager_sha256, identities_.image_sha256)) return Holds();
  auto image = file_identity(identities_.image_path);
  if (!image || image->volume_serial != record.volume_serial ||
      image->file_reference != record.runtime_volume_file_reference) {
    return Holds();
  }
  auto store = file_identity(identities_.system_store_root);
  if (!store || store->volume_serial != record.runtime_store_volume_serial ||
      store->file_reference != record.runtime_store_file_reference) {
    return Holds();
  }
  for (const RootIdentity& root : record.roots) {
    auto reference = root_identity(identities_.data_root / root.relative_path);
    if (!reference || *reference != root.file_reference) return Holds();
  }
  // Taken before the scan, so that a change made while scanning is not skipped by the next
  // revalidation, which starts from this position.
  auto now = query_change_journal();
  if (!now || image->volume_serial != now->volume_serial || record.journal_id != now->journal_id ||
      now->lowest_valid_usn > record.next_usn || record.next_usn > now->next_usn) {
    return Holds();
  }
  const TrackedSet tracked(record.directory_references.begin(), record.directory_references.end());
  auto changed = scan_change_journal(record.next_usn, now->next_usn, tracked,
                                     {identities_.data_root, identities_.image_path});
  if (!changed || *changed) return Holds();
  return Holds(*now);
}

Result<std::optional<CatalogMessages>> CheckpointState::revalidate_checkpoint() {
  // The lock is held to the end, so no other call can replace or reset the record between the
  // check and the update. For that reason still_holds must not take it again.
  QOR_TRY(auto stored, stored_.lock_or(kCheckpointStateLockPoisoned));
  if (!*stored) return std::optional<CatalogMessages>();
  // Work is done on a copy, so a failed write leaves the stored record with its old position.
  CheckpointData record = **stored;
  const std::optional<JournalPosition> now = still_holds(record);
  if (!now) {
    stored->reset();
    remove_checkpoint_file(dir_.get(), diagnostics_);
    return std::optional<CatalogMessages>();
  }
  // Moving the position forward keeps later scans short: a record at 800 that holds at 950 is next
  // scanned from 950.
  record.next_usn = now->next_usn;
  QOR_CHECK(write_checkpoint(record));
  *stored = std::move(record);
  // Read from the stored record because the local one has just been moved from.
  return std::optional<CatalogMessages>((*stored)->catalog);
}

CheckpointOpener checkpoint_opener(CheckpointSetup setup) {
  // The setup is captured by value, so the opener can outlive the caller's copy and be called more
  // than once, each call opening a state of its own.
  return [setup = std::move(setup)](const fs::path& state_root, const CheckpointIdentities& identities)
             -> Result<std::unique_ptr<RestartCheckpoint>> {
    QOR_TRY(std::unique_ptr<CheckpointState> state, CheckpointState::open(state_root, identities, setup));
    return std::unique_ptr<RestartCheckpoint>(std::move(state));
  };
}

}  // namespace qor::broker
