/*
 * Publishes a checked staging folder under its final name, with separate message texts for each
 * kind of package. The publishers share check_staging, which must succeed before anything is
 * created or renamed. The assistant and plain package publishers then pass the descriptor it
 * opened to commit. The model publisher instead collects the staged context files, makes sure the
 * archive folder exists and leaves the rest to publish_context_archive, undoing its archive
 * entries when that fails.
 */
#include "app/models/package_publish.hpp"

#include <set>
#include <string>
#include <vector>

#include "app/models/context_archive.hpp"
#include "app/models/folder_commit.hpp"
#include "core/text.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/file_info.hpp"

namespace qor::app::models {
namespace {

namespace fs = std::filesystem;

// The error texts of one publisher. The two that are followed by the system's text end in a colon
// and a space because with() joins them without a separator.
struct PublisherTexts {
  std::string_view already_installed;
  std::string_view missing;  // followed by the system's text
  std::string_view unsafe;
  std::string_view not_published;  // followed by the system's text
};

constexpr PublisherTexts kModelTexts{"This managed model package is already installed.",
                                     "The model staging directory is missing: ", "The model staging directory is unsafe.",
                                     "Could not atomically publish the managed model: "};
constexpr PublisherTexts kAssistantTexts{"This assistant package is already installed.",
                                         "The assistant staging directory is missing: ",
                                         "The assistant staging directory is unsafe.",
                                         "The assistant package could not be published: "};
constexpr PublisherTexts kPackageTexts{"This managed package is already installed.",
                                       "The package staging directory is missing: ",
                                       "The package staging directory is unsafe.",
                                       "Could not atomically publish the managed package: "};

std::string with(std::string_view lead, std::string_view text) { return std::string(lead) + std::string(text); }

// The checks every publisher makes first; returns the staging folder opened without following it.
Result<platform::UniqueFd> check_staging(const fs::path& staging, const fs::path& final_folder,
                                         const PublisherTexts& texts) {
  // Anything at the final name counts, a dangling link included.
  if (platform::stat_path(final_folder)) return fail(std::string(texts.already_installed));
  // Looking before opening separates the two messages: a failed lookup reports the system's text,
  // while a link or a plain file at the name is called unsafe.
  auto info = platform::stat_path(staging);
  if (!info) return fail(with(texts.missing, info.error().message));
  if (!info->is_directory() || info->redirected()) return fail(std::string(texts.unsafe));
  auto dir = platform::open_dir_nofollow(staging);
  if (!dir) {
    // The name can change between the lookup and the open. A link or non-folder found only now
    // gets the same text as one found by the lookup.
    if (platform::unsafe(dir.error()) || dir.error().code == ENOTDIR) return fail(std::string(texts.unsafe));
    return fail(with(texts.missing, dir.error().message));
  }
  // The caller owns the descriptor and must keep it open until its commit returns.
  return std::move(dir).value();
}

// Commits through the descriptor from check_staging and puts the publisher's own lead before the
// system's text when that fails.
Status commit(int staging_fd, const fs::path& staging, const fs::path& final_folder, const PublisherTexts& texts) {
  if (auto committed = commit_staged_folder(staging_fd, staging, final_folder); !committed) {
    return fail(with(texts.not_published, committed.error().message));
  }
  return {};
}

// The context files of the staged model, each inside the staging folder, of plain components and
// with a key (its path in ASCII lower case) of its own.
Result<std::vector<fs::path>> staged_context_files(const fs::path& staging) {
  std::vector<fs::path> files;
  QOR_CHECK(find_qnn_context_files(staging, files));
  // A model without context files is refused here, before the archive folder is touched.
  if (files.empty()) return fail("The package contains no QNN context files.");
  std::set<std::string> keys;
  for (const fs::path& file : files) {
    // The path relative to staging is what gets checked and compared, so the location of the
    // staging folder itself has no influence on the result.
    const auto rel = path_below(file, staging);
    if (!rel) return fail("A context path escaped the model staging directory.");
    // Each component is checked by itself, so one bad folder name in the middle of a path is
    // enough to refuse the package.
    for (const auto& part : fs::path(*rel)) {
      if (!platform::is_plain_name(part.native())) return fail("A context path is invalid.");
    }
    // Paths that differ only in ASCII case collide: "ctx/A.bin" and "ctx/a.bin" both give the key
    // "ctx/a.bin", and the second insert fails.
    if (!keys.insert(ascii_lowercase(*rel)).second) return fail("The package contains duplicate context paths.");
  }
  return files;
}

}  // namespace

// Unlike the assistant publisher, this one does not create the final folder's missing parents
// itself.
Status publish_managed_package(const fs::path& staging, const fs::path& final_folder) {
  QOR_TRY(platform::UniqueFd dir, check_staging(staging, final_folder, kPackageTexts));
  return commit(dir.get(), staging, final_folder, kPackageTexts);
}

Status publish_assistant_package(const fs::path& staging, const fs::path& final_folder) {
  QOR_TRY(platform::UniqueFd dir, check_staging(staging, final_folder, kAssistantTexts));
  // Comes after the staging checks, so a refused publication leaves no new parent folders behind.
  // Only the creation matters here; the opened parent is not kept.
  QOR_CHECK(platform::open_parent_creating(final_folder));
  return commit(dir.get(), staging, final_folder, kAssistantTexts);
}

Status publish_managed_model(const fs::path& staging, const fs::path& final_folder, const fs::path& context_archive) {
  QOR_CHECK(check_staging(staging, final_folder, kModelTexts));
  auto archive_info = platform::stat_path(context_archive);
  // A missing archive folder is fine, since it is created below; any other lookup error ends the
  // publication.
  if (!archive_info && !archive_info.error().not_found()) return fail(archive_info.error());
  if (archive_info && (!archive_info->is_directory() || archive_info->redirected())) {
    return fail("The context archive directory is unsafe.");
  }
  QOR_TRY(std::vector<fs::path> files, staged_context_files(staging));

  // Must be read before the folder is created below. Afterwards the answer would be true in either
  // case, and a folder made by this call would stay behind on failure.
  const bool archive_existed = platform::stat_path(context_archive).has_value();
  // The parent is held from now on, so that taking the archive folder back cannot go through a
  // swapped path.
  auto archive_parent = platform::open_parent_creating(context_archive);
  if (!archive_parent) return fail(archive_parent.error());
  QOR_CHECK(platform::make_dir_at(archive_parent->fd.get(), archive_parent->name, 0755));
  // Filled in by publish_context_archive, so that a failure part way through can still be undone
  // from what it recorded.
  ArchiveCreations created;
  Status published = publish_context_archive(files, staging, context_archive, created, final_folder);
  if (!published) {
    // The recorded files and folders go first, because the archive folder can only be removed once
    // it is empty.
    undo_archive_creations(created);
    // Only an empty folder goes: anything else in it was not this publication's.
    if (!archive_existed) (void)platform::remove_empty_dir_at(archive_parent->fd.get(), archive_parent->name);
  }
  return published;
}

}  // namespace qor::app::models
