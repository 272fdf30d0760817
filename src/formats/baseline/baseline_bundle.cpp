/*
 * Checks a baseline bundle, writes its content objects to disk and builds one runtime tree per
 * receipt from them. Opening and extraction share authenticate_baseline_bundle, which ties entry
 * names, the unsigned index, the signed manifests and the object list together before an object is
 * read. Both then pass that list through each_object with the same verdict: opening only hashes,
 * extraction hashes while writing. Staging takes the extraction's result and hard-links the
 * objects to the paths the signed manifests give. The shared EntryStreamer may hold a verdict
 * back, so a run of objects counts as verified only after settle().
 */
#include "formats/baseline/baseline_bundle.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <set>

#include "core/sha256.hpp"
#include "core/text.hpp"
#include "formats/archive/entry_stream.hpp"
#include "formats/baseline/baseline_index.hpp"
#include "formats/baseline/baseline_names.hpp"
#include "formats/runtime/package_extract.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/files.hpp"
#include "platform/step_hook.hpp"

namespace qor::formats {
namespace {

// 8 GiB over the distinct objects, not over the files of the runtimes: an object that three
// runtimes use counts once. Exactly this total still passes.
constexpr std::uint64_t kMaxUniquePayload = 8589934592ULL;

const char* class_name(bool executable) { return executable ? "executable" : "data"; }

}  // namespace

// The order is fixed: authenticate_baseline_bundle reads position 0 as the manifest, 1 as the
// signature and 2 as the publisher key.
std::array<std::string, 3> baseline_receipt_paths(std::string_view manifest_sha256) {
  std::string dir = "receipts/" + std::string(manifest_sha256) + "/";
  return {dir + "manifest.json", dir + "manifest.sig", dir + "publisher.pub"};
}

// The class is part of an object's identity, so one digest used both as data and as executable
// gives two objects. Staging makes hard links, which share one file mode, so a single stored file
// could not serve both. The same relative path is used in the bundle and in the extraction folder.
std::string baseline_object_path(std::string_view sha256, bool executable) {
  return std::string("objects/") + class_name(executable) + "/" + std::string(sha256);
}

Status verify_baseline_object(const ArchiveHandle& archive, const BaselineObject& object) {
  EntryStreamer streamer;
  QOR_CHECK(verify_baseline_object(archive, object, streamer));
  // The streamer lives only in this call, so a verdict still waiting in it has to be collected
  // before the return.
  return streamer.settle();
}

namespace {

// The object's entry opened, its declared size the signed one.
Result<platform::ZipEntryReader> open_object_entry(const ArchiveHandle& archive, const BaselineObject& object) {
  auto reader = archive.zip.open_entry(object.entry_index);
  if (!reader) return fail(zip_failure(reader.error()));
  // object.size comes from a signed manifest, the entry's size from the unsigned container.
  // Comparing them here refuses a wrong entry before its content is read.
  if (reader->entry().size != object.size)
    return fail("baseline object size mismatch: " + baseline_object_path(object.sha256, object.executable));
  return std::move(reader).value();
}

// A short, long or changed object: one message.
EntryStreamer::Verdict object_verdict(const BaselineObject& object) {
  constexpr std::string_view mismatch = "baseline object hash mismatch: ";
  return EntryStreamer::exact_entry(object.size, object.sha256, baseline_object_path(object.sha256, object.executable),
                                    {mismatch, mismatch, mismatch});
}

// Walks the objects in object order with the running total of their sizes, each taken by check
// before the next: the limit is tested object by object, before each object is read.
template <class Check>
Status each_object(const OpenedBaseline& opened, EntryStreamer& streamer, Check check) {
  // Four objects of 2 GiB bring the total to exactly 8589934592 and pass; a fifth of one byte is
  // refused before check sees it.
  std::uint64_t total = 0;
  for (const BaselineObject& object : opened.unique_objects) {
    total += object.size;  // each size is at most 2 GiB: no wrap before the check
    if (total > kMaxUniquePayload)
      return streamer.fail_after_pending(Error("baseline unique payload exceeds the installed-size limit"));
    QOR_CHECK(check(object));
  }
  // Verdicts of the last objects may still be waiting, so success is known only from settle().
  return streamer.settle();
}

// Steps of the opening but the last: every entry, the index, every receipt, the inventory; the
// objects are listed in object order, none of them read.
Result<OpenedBaseline> authenticate_baseline_bundle(const ArchiveHandle& archive,
                                                    const std::vector<TrustedPublisher>& trusted);

}  // namespace

Status verify_baseline_object(const ArchiveHandle& archive, const BaselineObject& object,
                              EntryStreamer& streamer) {
  auto reader = open_object_entry(archive, object);
  // An earlier object's verdict may still be pending in the streamer, so this error goes through
  // it instead of being returned directly.
  if (!reader) return streamer.fail_after_pending(std::move(reader).error());
  return streamer.stream(*reader, {}, object_verdict(object));
}

Result<OpenedBaseline> open_baseline_bundle(const ArchiveHandle& archive,
                                            const std::vector<TrustedPublisher>& trusted) {
  // The signatures and the inventory come first: hashing starts only on objects that a verified
  // manifest names.
  QOR_TRY(OpenedBaseline out, authenticate_baseline_bundle(archive, trusted));
  EntryStreamer streamer;
  QOR_CHECK(each_object(out, streamer,
                        [&](const BaselineObject& object) { return verify_baseline_object(archive, object, streamer); }));
  return out;
}

namespace {

Result<OpenedBaseline> authenticate_baseline_bundle(const ArchiveHandle& archive,
                                                    const std::vector<TrustedPublisher>& trusted) {
  const std::uint64_t count = archive.zip.entry_count();
  // Tested before the loop, so the entry count bounds the work and the name tables built below.
  if (count > kBaselineEntryLimit.max_entries) return fail(too_many_entries(kBaselineEntryLimit, count));

  // Exact entry name to entry index, used for the lookups below; the folded set beside it only
  // detects names that differ in letter case alone.
  std::map<std::string, std::uint64_t> names;
  FoldedNames lowered(archive.zip);
  for (std::uint64_t i = 0; i < count; ++i) {
    auto entry = archive.zip.entry(i);
    if (!entry) return fail(zip_failure(entry.error()));
    // The reader is not used further: opening it here makes an entry that cannot be opened fail
    // the whole bundle, whether or not a receipt refers to it.
    auto reader = archive.zip.open_entry(i);
    if (!reader) return fail(zip_failure(reader.error()));
    QOR_CHECK(check_archive_entry(*entry, entry->name));
    QOR_TRY(const bool fresh, lowered.insert(entry->name, i));
    if (!fresh) return fail("duplicate case-insensitive baseline path: " + entry->name);
    // This cannot meet an existing key, because an equal name has already been refused as a
    // case-insensitive duplicate.
    names.emplace(entry->name, i);
  }

  auto index_entry = names.find(std::string(kBaselineIndexName));
  if (index_entry == names.end()) return fail("baseline index is missing");
  QOR_TRY(std::string index_bytes,
          read_control_file(archive, index_entry->second, kMaxBaselineIndexBytes, "baseline index"));
  QOR_TRY(BaselineIndex index, read_baseline_index(index_bytes));

  // Collects the names the bundle is entitled to hold: the index, three controls per receipt and
  // the objects of the signed manifests. It is compared with the real entries at the end.
  std::set<std::string> expected{std::string(kBaselineIndexName)};
  // The index order also compares the manifest digest, so it lets two rows with the same id and
  // version through when their digests differ. This set refuses them.
  std::set<std::pair<std::string, std::string>> identities;
  std::map<std::pair<std::string, bool>, std::pair<std::uint64_t, std::uint64_t>> objects;  // -> (size, entry)
  OpenedBaseline out;
  for (const auto& row : index.receipts) {
    auto paths = baseline_receipt_paths(row.manifest_sha256);
    std::array<std::uint64_t, 3> at{};
    for (std::size_t k = 0; k < 3; ++k) {
      expected.insert(paths[k]);
      auto it = names.find(paths[k]);
      if (it == names.end()) return fail("baseline receipt control is missing: " + paths[k]);
      at[k] = it->second;
    }
    QOR_TRY(std::string manifest, read_control_file(archive, at[0], kMaxManifestBytes, "baseline receipt manifest"));
    QOR_TRY(std::string signature, read_control_file(archive, at[1], kMaxControlFileBytes, "baseline receipt signature"));
    QOR_TRY(std::string key, read_control_file(archive, at[2], kMaxControlFileBytes, "baseline receipt publisher key"));
    // Nothing in the manifest is used before this succeeds; the file list that drives the object
    // table below is therefore signed.
    QOR_TRY(AuthenticatedManifest receipt, verify_manifest_signature(manifest, signature, key, trusted));
    // The index has no signature, so its row is only a claim. The digest must be that of the
    // manifest just read, which also ties the receipt folder's name to its content, and id and
    // version must be the signed ones.
    if (receipt.manifest_sha256 != row.manifest_sha256 || receipt.manifest.runtime_id != row.runtime_id ||
        receipt.manifest.runtime_version != row.runtime_version)
      return fail("baseline index does not match its authenticated runtime receipt");
    if (!identities.emplace(row.runtime_id, row.runtime_version).second)
      return fail("baseline contains a duplicate runtime identity");
    for (const auto& f : receipt.manifest.files) {
      std::string name = baseline_object_path(f.sha256, f.executable);
      expected.insert(name);
      auto it = names.find(name);
      if (it == names.end()) return fail("baseline content object is missing: " + name);
      // Files with the same digest and class share one object, within a runtime or across several.
      // If one manifest lists a data digest with size 10, a second listing with size 10 changes
      // nothing, while one with size 11 is refused, since one content cannot have two sizes.
      auto [slot, fresh] = objects.try_emplace({f.sha256, f.executable}, f.size, it->second);
      if (!fresh && slot->second.first != f.size)
        return fail("baseline object identity has conflicting signed sizes");
    }
    out.authenticated_receipts.push_back(std::move(receipt));
  }

  std::size_t missing = 0, extra = 0;
  for (const auto& name : expected)
    if (!names.contains(name)) ++missing;
  // An entry that neither the index nor a receipt accounts for counts as extra and fails the
  // bundle, so unsigned content cannot ride along unnoticed.
  for (const auto& [name, i] : names)
    if (!expected.contains(name)) ++extra;
  if (missing != 0 || extra != 0)
    return fail("baseline inventory mismatch: " + std::to_string(missing) + " missing, " +
                std::to_string(extra) + " extra");

  // The map's order is the object order: digest bytes, then data before executable.
  for (const auto& [key, value] : objects) out.unique_objects.push_back({key.first, key.second, value.first, value.second});
  return out;
}

Result<ExtractedBaseline> extract_opened_baseline(const ArchiveHandle& archive,
                                                  const std::vector<TrustedPublisher>& trusted,
                                                  int parent_fd, const std::filesystem::path& staging_parent) {
  // Runs before the staging folder is made, so a bundle refused here leaves nothing on disk.
  QOR_TRY(OpenedBaseline opened, authenticate_baseline_bundle(archive, trusted));
  QOR_TRY(platform::OwnedDir root, create_staging_dir(parent_fd, staging_parent, kBaselineExtractionPrefix));
  ExtractionParents parents(root.fd(), root.path());
  // Each object is read once, here, and judged as the opening judges it: the digest proved while
  // it is written is the one checked.
  platform::WriteBehindQueue behind;
  EntryStreamer streamer;
  QOR_CHECK(each_object(opened, streamer, [&](const BaselineObject& object) -> Status {
    auto reader = open_object_entry(archive, object);
    if (!reader) return streamer.fail_after_pending(std::move(reader).error());
    // The target is named by digest and class, not by a manifest path; those paths first matter in
    // stage_baseline_runtimes.
    auto target = parents.create_extraction_parents(baseline_object_path(object.sha256, object.executable));
    if (!target) return streamer.fail_after_pending(std::move(target).error());
    return write_entry_to(streamer, behind, *reader, *target, sealed_file_mode(object.executable), object.size,
                          object_verdict(object));
  }));
  // Every object is complete; one flush makes them all durable before they are handed over.
  QOR_CHECK(flush_extraction(root));
  // Reached only after the flush, so whoever observes this step finds the complete object folder.
  platform::step_reached("baseline-extract.written");
  return ExtractedBaseline{std::move(opened.authenticated_receipts), std::move(root)};
}

}  // namespace

Result<ExtractedBaseline> extract_baseline_objects(platform::UniqueFd bundle,
                                                   const std::vector<TrustedPublisher>& trusted,
                                                   const std::filesystem::path& staging_parent) {
  // The destination is checked before the bundle is examined, and the descriptor stays open in
  // this scope while the extraction works below it.
  QOR_TRY(platform::UniqueFd parent, check_staging_parent(staging_parent));
  QOR_TRY(ArchiveHandle archive, check_bundle_input(std::move(bundle), kBaselineEntryLimit));
  return extract_opened_baseline(archive, trusted, parent.get(), staging_parent);
}

Result<std::vector<StagedBaselineRuntime>> stage_baseline_runtimes(ExtractedBaseline extracted) {
  const platform::OwnedDir& objects = extracted.extraction_directory;
  // The runtime folders are created beside the object folder, because hard links cannot cross file
  // systems. Without a known parent there is no such place.
  if (!objects.parent_fd() || objects.path().parent_path().empty()) return fail("baseline staging has no parent");
  const std::filesystem::path parent_path = objects.path().parent_path();
  // The two class folders of the objects, each opened once it has been reached.
  std::array<platform::UniqueFd, 2> class_dirs;
  // Returns a borrowed descriptor that class_dirs keeps open. Opening on demand matters: a bundle
  // with only data files has no objects/executable folder, and asking for it up front would fail.
  auto class_dir = [&](bool executable) -> Result<int> {
    platform::UniqueFd& fd = class_dirs[executable ? 1 : 0];
    if (!fd) {
      QOR_TRY(fd, platform::walk_dir(objects.fd(), std::string("objects/") + class_name(executable)));
    }
    return fd.get();
  };
  std::vector<StagedBaselineRuntime> out;
  for (auto& receipt : extracted.authenticated_receipts) {
    QOR_TRY(platform::OwnedDir dir, create_staging_dir(objects.parent_fd(), parent_path, kBaselineRuntimePrefix));
    ExtractionParents parents(dir.fd(), dir.path());
    for (const auto& f : receipt.manifest.files) {
      const std::string source_rel = baseline_object_path(f.sha256, f.executable);
      QOR_TRY(ExtractionTarget target, parents.create_extraction_parents(f.path));
      // Collects the failure of either step, opening the class folder or linking, so that both end
      // in the one message below with source and target.
      std::string cause;
      auto source_dir = class_dir(f.executable);
      if (!source_dir) {
        cause = source_dir.error().message;
      } else if (auto linked = platform::link_at(*source_dir, f.sha256, target.dir, target.name); !linked) {
        cause = linked.error().message;
      }
      if (!cause.empty())
        return fail("could not create same-volume baseline runtime link " + target.path.string() + " from " +
                    (objects.path() / source_rel).string() + ": " + cause);
    }
    // Taken before the receipt is moved from in the next statement, where the braces evaluate the
    // move first.
    std::uint64_t count = receipt.manifest.files.size();
    out.push_back({std::move(receipt), count, std::move(dir)});
  }
  platform::step_reached("baseline-runtime.staged");
  // The object folder is the source of each link above, so it is let go only after the last
  // runtime tree is complete.
  extracted.extraction_directory.release();
  return out;
}

}  // namespace qor::formats
