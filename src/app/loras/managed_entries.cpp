/*
 * Opens, creates, lists and renames entries of the managed root through held directory
 * descriptors, so that later steps act on the folder that was opened and not on whatever its path
 * names by then. managed_lora_storage_path supplies the root and its parent; the entry functions
 * check that a name is a single component before using it beneath the root. A ManagedEntry carries
 * name, path, descriptor and identity together, and create_staging_file and
 * move_managed_lora_entry change it in place.
 */
#include "app/loras/managed_entries.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "app/loras/managed_handles.hpp"
#include "core/text.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/file_info.hpp"
#include "platform/files/files.hpp"
#include "platform/windows_error.hpp"

namespace qor::app::loras {
namespace {

namespace fs = std::filesystem;

// Plain text joining, because the result is compared byte for byte with the path a handle reports.
std::string joined(const fs::path& root, std::string_view name) { return root.native() + "/" + std::string(name); }

// The components of a relative "/"-separated path, each an ordinary name.
Result<std::vector<std::string_view>> staging_components(std::string_view relative) {
  // "a/b/c.bin" gives "a", "b" and "c.bin". The empty part in "a//b" or after "a/" goes through
  // the name check like any other. The parts are views into the caller's text and must not outlive
  // it.
  if (relative.empty()) return fail("The managed LoRA staging path is empty.");
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = relative.find('/', start);
    const std::string_view part = relative.substr(start, end == std::string_view::npos ? end : end - start);
    if (!platform::is_plain_name(part)) return fail("The managed LoRA staging path has an invalid local identity.");
    parts.push_back(part);
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

Result<ManagedLoraRoot> managed_lora_storage_path(const fs::path& path) {
  constexpr const char* kUnavailable = "The managed LoRA storage location is unavailable.";
  if (path.empty()) return fail(kUnavailable);
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return fail(kUnavailable);
  // Normalising works on the text alone and resolves no links. It can leave a trailing slash,
  // which the next step strips so that the last component is the folder's name; a lone "/" is kept
  // and refused below.
  std::string text = absolute.lexically_normal().native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path location(text);
  if (location == location.root_path()) return fail("The managed LoRA storage parent is unavailable.");
  const std::string parent = location.parent_path().native();
  // The parent is opened first and the root by its bare name beneath that descriptor, so replacing
  // the parent's path between the two steps cannot redirect the second.
  QOR_TRY(CheckedHandle parent_handle, open_checked_path(AT_FDCWD, parent, parent, EntryKind::directory));
  QOR_TRY(CheckedHandle root_handle, open_checked_path(parent_handle.fd.get(), location.filename().native(), text,
                                                       EntryKind::directory));
  return ManagedLoraRoot{location, std::move(parent_handle.fd), std::move(root_handle.fd)};
}

// Names go to calls relative to the root's descriptor, where something like "../x" would reach
// outside it.
Status check_single_entry_name(std::string_view name) {
  if (!platform::is_plain_name(name)) return fail("The managed LoRA entry has an invalid local identity.");
  return {};
}

Result<bool> managed_entry_exists(const ManagedLoraRoot& root, std::string_view name) {
  QOR_CHECK(check_single_entry_name(name));
  struct stat st {};
  // Follows links, and any failure reads as absent. A link to an existing file counts as present
  // here, although open_managed_entry asks for a directory.
  return ::fstatat(root.root.get(), std::string(name).c_str(), &st, 0) == 0;
}

Result<bool> managed_entry_is_directory(const ManagedLoraRoot& root, std::string_view name) {
  QOR_CHECK(check_single_entry_name(name));
  auto info = platform::describe_at(root.root.get(), name);
  if (!info) {
    // Only a missing entry is a plain "no"; other errors are reported, unlike in
    // managed_entry_exists.
    if (info.error().not_found()) return false;
    return fail("A managed LoRA entry could not be inspected.");
  }
  return info->is_directory() && !info->redirected();
}

Result<ManagedEntry> open_managed_entry(const ManagedLoraRoot& root, std::string_view name) {
  QOR_CHECK(check_single_entry_name(name));
  const std::string path = joined(root.path, name);
  QOR_TRY(CheckedHandle opened, open_checked_path(root.root.get(), std::string(name), path, EntryKind::directory));
  return ManagedEntry{std::string(name), fs::path(path), std::move(opened.fd), opened.identity, {}};
}

Result<std::vector<std::string>> list_managed_root_entries(const ManagedLoraRoot& root) {
  auto names = platform::list_dir(root.root.get());
  if (!names) return fail("The managed LoRA root could not be inspected.");
  std::vector<std::string> kept;
  // A listed name is always one component (never "/", NUL, "." or ".."): only its text is judged.
  for (std::string& name : *names) {
    if (!is_valid_utf8(name)) continue;
    auto info = platform::describe_at(root.root.get(), name);
    // An entry that disappears between the listing and this look fails the whole listing.
    if (!info) return fail("A managed LoRA entry could not be inspected.");
    if (info->is_directory() && !info->redirected()) kept.push_back(std::move(name));
  }
  return kept;  // list_dir gives byte order
}

Result<ManagedEntry> create_lora_staging_entry(const ManagedLoraRoot& root, std::string_view name) {
  QOR_CHECK(check_single_entry_name(name));
  const std::string path = joined(root.path, name);
  // Asks for a new folder, unlike the open_if used for subfolders below, because a staging entry
  // should not start with another one's contents.
  QOR_TRY(CheckedHandle created,
          create_entry_beneath(root.root.get(), name, path, EntryKind::directory, Creation::create_new));
  return ManagedEntry{std::string(name), fs::path(path), std::move(created.fd), created.identity, {}};
}

// Walks down the path, creating or opening each folder beneath its parent's descriptor. After
// "a/b/c.bin" the entry holds "a" and "a/b", so "a/b/d.bin" reuses both. Folders made before a
// failure remain, and the caller owns the returned file descriptor.
Result<platform::UniqueFd> create_staging_file(ManagedEntry& entry, std::string_view relative_path) {
  QOR_TRY(std::vector<std::string_view> parts, staging_components(relative_path));
  int current = entry.handle.get();
  std::string so_far;
  // Stops before the last part, which is the file. There is at least one part, since an empty path
  // was refused.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!so_far.empty()) so_far += '/';
    so_far += parts[i];
    auto held = entry.child_directories.find(so_far);
    if (held == entry.child_directories.end()) {
      QOR_TRY(CheckedHandle made, create_entry_beneath(current, parts[i], joined(entry.path, so_far),
                                                       EntryKind::directory, Creation::open_if));
      // The map owns the descriptor and current only borrows its number, so entries must stay in
      // the map while files are being created.
      held = entry.child_directories.emplace(so_far, std::move(made.fd)).first;
    }
    current = held->second.get();
  }
  QOR_TRY(CheckedHandle file, create_entry_beneath(current, parts.back(), joined(entry.path, relative_path),
                                                   EntryKind::file, Creation::create_new));
  return std::move(file.fd);
}

Status move_managed_lora_entry(ManagedEntry& entry, const ManagedLoraRoot& root, std::string_view new_name) {
  QOR_CHECK(check_single_entry_name(new_name));
  const std::string destination = joined(root.path, new_name);
  // Refuses an existing destination instead of replacing it; on failure the entry keeps its old
  // name and path.
  auto renamed = platform::rename_noreplace_at(root.root.get(), entry.name, root.root.get(), new_name);
  if (!renamed) {
    return fail("The managed LoRA entry could not be moved safely (Windows error " +
                std::to_string(platform::windows_error_code(renamed.error().code)) + ").");
  }
  // Updated as soon as the rename has succeeded, so the entry names its new place even if a check
  // below fails. Such a failure does not move it back.
  entry.name = std::string(new_name);
  entry.path = destination;
  // Linux renames by name: the held folder must be what now stands at the destination.
  constexpr const char* kOutside = "The managed LoRA entry moved outside private storage.";
  // The descriptor follows its folder through a rename. If another folder had taken the old name,
  // that one was moved and this path differs from the destination.
  QOR_TRY(std::string final_path, final_path_of_handle(entry.handle.get()));
  if (final_path != destination) return fail(kOutside);
  // The same question from the other side: the new name must lead to the noted device and inode.
  // Links are not followed, so a link to the right folder does not pass.
  struct stat st {};
  if (::fstatat(root.root.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      FileIdentity{st.st_dev, st.st_ino} != entry.identity) {
    return fail(kOutside);
  }
  return {};
}

}  // namespace qor::app::loras
