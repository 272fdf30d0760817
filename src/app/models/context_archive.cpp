/*
 * Finds the compiled context files of a staged package, hard links them into an archive folder and
 * publishes the package. The list from find_qnn_context_files goes to publish_context_archive,
 * which takes the files one by one and commits the staging folder once all are done. For one file,
 * archive_one gets the archive subfolder and then links the file in, leaves an already shared file
 * alone, or turns the staged file into a link of the identical archived one. New archive entries
 * are recorded in ArchiveCreations, which the caller passes to undo_archive_creations after a
 * failure.
 */
#include "app/models/context_archive.hpp"

#include <cerrno>

#include "app/models/folder_commit.hpp"
#include "app/models/install_paths.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/file_info.hpp"
#include "platform/files/files.hpp"
#include "platform/files/random_name.hpp"
#include "platform/files/tree_walk.hpp"

namespace qor::app::models {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kFolderMode = 0755;

std::string unsafe_folder(const fs::path& path) {
  return "The context archive directory is unsafe: " + path.string() + ".";
}
std::string unsafe_entry(const fs::path& path) { return "The context archive entry is unsafe: " + path.string() + "."; }
std::string different_bytes(const fs::path& path) {
  return "The context archive contains different bytes for " + path.string() + ".";
}

// The archive folder for one context file's folder: each component looked at without following
// it, created when absent (and recorded), refused when it is anything but a plain folder.
Result<platform::UniqueFd> archive_folder(int archive, const fs::path& archive_path, std::string_view rel_folder,
                                          ArchiveCreations& created) {
  // A descriptor of its own, so that the loop can replace current without closing the caller's.
  // With an empty rel_folder the loop does not run and the archive folder itself is returned.
  QOR_TRY(platform::UniqueFd current, platform::reopen_dir(archive));
  fs::path current_path = archive_path;
  for (const auto& part : fs::path(rel_folder)) {
    const std::string& name = part.native();
    if (!platform::is_plain_name(name)) return fail("A context archive path is invalid.");
    current_path /= name;
    auto info = platform::stat_at(current.get(), name);
    if (!info && info.error().not_found()) {
      bool made = false;
      // made is kept apart from the result because the folder may be created and then fail to
      // open. Recording it before dir is checked lets the undo find it in that case too.
      auto dir = platform::make_dir_at(current.get(), name, kFolderMode, &made);
      if (made) {
        // The record needs the parent's descriptor, and current moves on to the new folder below.
        QOR_TRY(platform::UniqueFd holder, platform::reopen_dir(current.get()));
        created.directories.push_back({current_path, std::move(holder), name});
      }
      if (!dir) {
        return fail("Could not create context archive directory " + current_path.string() + ": " +
                    dir.error().message);
      }
      current = std::move(dir).value();
      continue;
    }
    if (!info) return fail(info.error());
    if (!info->is_directory() || info->redirected()) return fail(unsafe_folder(current_path));
    auto dir = platform::open_dir_at(current.get(), name);
    if (!dir) {
      // The entry can change between the look above and this opening, so a link or a non-folder
      // met here gets the same refusal as one seen there.
      if (platform::unsafe(dir.error()) || dir.error().code == ENOTDIR) return fail(unsafe_folder(current_path));
      return fail(dir.error());
    }
    current = std::move(dir).value();
  }
  return current;
}

Result<platform::OpenFile> open_for_hash(int dir, std::string_view name) {
  auto file = platform::open_regular_at(dir, name);
  if (!file) return fail(file.error());
  return std::move(file).value();
}

// Makes the staged context file a link of the identical archive file: linked under a temporary
// name first and then renamed over it, so the staged name never goes missing.
Status relink_staged(int archive_dir, std::string_view name, const platform::FileInfo& archived, int staged_dir,
                     const fs::path& context_file, const fs::path& dest) {
  const std::string lead = "Could not hardlink " + context_file.string() + ": ";
  auto suffix = platform::random_alnum(6);
  if (!suffix) return fail(lead + suffix.error().message);
  // For a_qairt_context.bin this gives ".a_qairt_context.bin.relink-" and six random characters.
  // Such a name does not end with the context suffix, so a leftover would not be taken for a
  // context file.
  const std::string temp = "." + std::string(name) + ".relink-" + *suffix;
  if (auto linked = platform::link_at(archive_dir, name, staged_dir, temp); !linked) {
    return fail(lead + linked.error().message);
  }
  // Only a name can be linked: it must still be the file that was hashed.
  auto info = platform::stat_at(staged_dir, temp);
  // A failed look counts as a mismatch as well: without a confirmed identity, nothing shows that
  // the linked file is the one whose digest matched.
  if (!info || info->id != archived.id) {
    (void)platform::remove_file_at(staged_dir, temp);
    return fail(different_bytes(dest));
  }
  if (auto renamed = platform::rename_at(staged_dir, temp, staged_dir, name); !renamed) {
    (void)platform::remove_file_at(staged_dir, temp);
    return fail(lead + renamed.error().message);
  }
  return {};
}

Status archive_one(int staging, int archive, const fs::path& archive_path, const fs::path& context_file,
                   std::string_view rel, ArchiveCreations& created) {
  // For "a/b/x.bin" the folder is "a/b" and the name "x.bin"; the same pair is used below staging
  // and below the archive, which keeps the relative paths equal.
  const SplitPath split = split_relative_path(rel);
  if (!platform::is_plain_name(split.name)) return fail("A context archive path is invalid.");
  QOR_TRY(platform::UniqueFd folder, archive_folder(archive, archive_path, split.folder, created));
  auto staged_folder = platform::walk_dir(staging, fs::path(split.folder));
  if (!staged_folder) return fail(staged_folder.error());
  const fs::path dest = archive_path / rel;

  auto existing = platform::stat_at(folder.get(), split.name);
  if (!existing && existing.error().not_found()) {
    // A hard link gives the same file a second name, so no bytes are copied. It cannot cross file
    // systems, so the archive has to be on the one that holds staging.
    if (auto linked = platform::link_at(staged_folder->get(), split.name, folder.get(), split.name); !linked) {
      return fail("Could not archive " + context_file.string() + " with a same-volume hardlink: " +
                  linked.error().message);
    }
    // folder is closed when this function returns, so the record gets a descriptor of its own.
    QOR_TRY(platform::UniqueFd holder, platform::reopen_dir(folder.get()));
    created.links.push_back({dest, std::move(holder), std::string(split.name)});
    return {};
  }
  if (!existing) return fail(existing.error());
  if (!existing->is_regular() || existing->redirected()) return fail(unsafe_entry(dest));

  QOR_TRY(platform::OpenFile archived, open_for_hash(folder.get(), split.name));
  QOR_TRY(platform::OpenFile staged, open_for_hash(staged_folder->get(), split.name));
  // Already one file: nothing to hash or relink.
  if (archived.info.id == staged.info.id) return {};
  // Both digests are read from the descriptors opened above, so a name that is replaced meanwhile
  // does not change what is compared.
  QOR_TRY(FileDigest archived_digest, sha256_fd(archived.fd.get(), kSha256MaxChunk));
  QOR_TRY(FileDigest staged_digest, sha256_fd(staged.fd.get(), kSha256MaxChunk));
  // An archived file is not overwritten: different content at the same relative path stops the
  // publication.
  if (archived_digest != staged_digest) return fail(different_bytes(dest));
  // Changes the staged side alone. The archive gains no entry, so nothing is recorded in created
  // and an undo leaves the archived file in place.
  return relink_staged(folder.get(), split.name, archived.info, staged_folder->get(), context_file, dest);
}

}  // namespace

// After an error, found keeps the files appended before it, so callers should use the list just on
// success.
Status find_qnn_context_files(const fs::path& folder, std::vector<fs::path>& found) {
  auto dir = platform::open_dir_nofollow(folder);
  if (!dir) return fail(dir.error());
  return platform::walk_tree(dir->get(), [&](const platform::TreeEntry& entry) -> Status {
    // Special files count as links: neither may stand in a managed package.
    if (entry.info.redirected() || entry.info.kind == platform::FileKind::special) {
      return fail("Links are not allowed in managed packages: " + (folder / entry.rel).string());
    }
    if (entry.info.is_regular() && is_valid_utf8(entry.name) && entry.name.ends_with(kContextFileSuffix)) {
      found.push_back(folder / entry.rel);
    }
    return {};
  });
}

std::optional<std::string> path_below(const fs::path& file, const fs::path& staging) {
  const std::string& text = file.native();
  std::string prefix = staging.native();
  // The slash keeps sibling folders apart: with staging /m/s, /m/s/a.bin gives "a.bin", while
  // /m/s2/a.bin does not match. The comparison is of text alone and resolves no links.
  if (!prefix.ends_with('/')) prefix += '/';
  if (!text.starts_with(prefix) || text.size() == prefix.size()) return std::nullopt;
  return text.substr(prefix.size());
}

Status publish_context_archive(const std::vector<fs::path>& files, const fs::path& staging, const fs::path& archive,
                               ArchiveCreations& created, const fs::path& final_folder) {
  auto staging_dir = platform::open_dir_nofollow(staging);
  if (!staging_dir) return fail(staging_dir.error());
  auto archive_dir = platform::open_dir_nofollow(archive);
  if (!archive_dir) return fail(archive_dir.error());
  // An error ends the loop with the earlier files still linked and listed in created. With an
  // empty list the loop does nothing and the package is still published.
  for (const fs::path& file : files) {
    const auto rel = path_below(file, staging);
    if (!rel) return fail("A context path escaped the model staging directory.");
    QOR_CHECK(archive_one(staging_dir->get(), archive_dir->get(), archive, file, *rel, created));
  }
  // The archive's new names reach the disk with the package, before the package can be seen:
  // the commit flushes the file system both are on.
  if (auto committed = commit_staged_folder(staging_dir->get(), staging, final_folder); !committed) {
    return fail("Could not atomically publish the managed model: " + committed.error().message);
  }
  return {};
}

void undo_archive_creations(ArchiveCreations& created) {
  // Links go first because a folder must be empty to be removed. The reverse order below serves
  // the same end: "a" was recorded before "a/b", so "a/b" goes first. A folder that has since
  // received another entry stays.
  for (const CreatedEntry& link : created.links) (void)platform::remove_file_at(link.folder.get(), link.name);
  for (auto it = created.directories.rbegin(); it != created.directories.rend(); ++it) {
    (void)platform::remove_empty_dir_at(it->folder.get(), it->name);
  }
}

}  // namespace qor::app::models
