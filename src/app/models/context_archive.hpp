#pragma once
// The context archive of an NPU model: every compiled QNN context file of the package
// ("..._qairt_context.bin") also stands in the model's archive folder, at the same relative
// path, as a hard link of the same file. Publication links the files in and renames the staging
// folder into place last; what it creates in the archive is recorded so that a failure can take
// exactly that back.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/fd.hpp"

namespace qor::app::models {

inline constexpr std::string_view kContextFileSuffix = "_qairt_context.bin";

// Every regular file below folder whose name is UTF-8 and ends with "_qairt_context.bin" (letter
// case counts), appended to found as a full path, depth first in name order. A link, mount point
// or special file anywhere in the tree is "Links are not allowed in managed packages: " and its
// path; a listing failure is the system's text.
Status find_qnn_context_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& found);

// One entry an archive publication created, with the folder that holds it, so that taking it back
// never goes through a path that could have been redirected since.
struct CreatedEntry {
  std::filesystem::path path;
  platform::UniqueFd folder;
  std::string name;
};

// What one publication created in the archive, each list in order of creation.
struct ArchiveCreations {
  std::vector<CreatedEntry> directories;
  std::vector<CreatedEntry> links;
};

// For each context file: creates the archive subfolders one level at a time without following a
// link, then links the file into the archive, or, when the archive already holds a file with the
// same size and SHA-256, makes the staged file a link of that one instead. Then flushes the file
// system and renames staging to final (which must not exist). Every folder and link created is
// appended to created; on failure nothing is taken back here.
Status publish_context_archive(const std::vector<std::filesystem::path>& files, const std::filesystem::path& staging,
                               const std::filesystem::path& archive, ArchiveCreations& created,
                               const std::filesystem::path& final_folder);

// Removes what created lists: the links in order of creation, then the folders in reverse order.
// Failures are ignored.
void undo_archive_creations(ArchiveCreations& created);

// The path of file below staging ("/"-separated), or nothing when file is not below it.
std::optional<std::string> path_below(const std::filesystem::path& file, const std::filesystem::path& staging);

}  // namespace qor::app::models
