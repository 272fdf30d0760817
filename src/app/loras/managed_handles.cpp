/*
 * Opens, creates and removes entries relative to a folder descriptor, and proves each opened
 * descriptor before handing it back. The open and the creation share one sequence: take the
 * descriptor, stat it for kind and redirection, read its path back through /proc/self/fd, and
 * compare that with the path the caller expected. Device and inode from that same stat travel with
 * the descriptor, and remove_if_unchanged compares such a pair with what the name holds before it
 * unlinks. No state is kept between calls.
 */
#include "app/loras/managed_handles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>

#include "core/text.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/file_info.hpp"

namespace qor::app::loras {
namespace {

using platform::UniqueFd;

constexpr std::size_t kMaxNameUnits = 32768;
// Final paths longer than this are not ours: the store's paths are a few hundred bytes.
constexpr std::size_t kMaxFinalPathBytes = 65536;

// The name's length in UTF-16 units, counting a byte that is not UTF-8 as one unit.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = next_code_point(text, pos);
    if (!c) {
      // Step over the undecodable byte here, so that the loop still moves on.
      ++pos;
      ++units;
      continue;
    }
    // A code point from U+10000 up takes a surrogate pair: "a" followed by U+1F600 counts 1 + 2 =
    // 3 units.
    units += *c >= 0x10000 ? 2 : 1;
  }
  return units;
}

bool kind_matches(const platform::FileInfo& info, EntryKind kind) {
  return info.is_directory() == (kind == EntryKind::directory);
}

}  // namespace

Result<std::string> final_path_of_handle(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n <= 0) break;
    // readlink cuts a long target without an error, so a result that fills the buffer may be
    // incomplete and is read again at twice the size: a 300-byte path gives 256 at first, then 300
    // of 512.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    if (buffer.size() >= kMaxFinalPathBytes) break;
    buffer.resize(buffer.size() * 2);
  }
  return fail("The managed LoRA storage identity is unavailable.");
}

Result<CheckedHandle> open_checked_path(int dir, const std::string& name, const std::string& expected,
                                        EntryKind kind) {
  // O_PATH opens any kind of entry, a link included, without reading it or blocking on it.
  UniqueFd fd(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(std::string(kEntryUnavailable));
  auto info = platform::stat_fd(fd.get());
  if (!info) return fail(std::string(kEntryIdentityUnavailable));
  // With O_PATH, O_NOFOLLOW opens a final link itself instead of failing, so refusing links rests
  // on this test.
  if (info->redirected() || !kind_matches(*info, kind)) return fail(std::string(kEntryRedirected));
  QOR_TRY(std::string final_path, final_path_of_handle(fd.get()));
  // Catches what the stat cannot show: a link in an earlier component, or an entry renamed since
  // the open, resolves to a different path.
  if (final_path != expected) return fail(std::string(kEntryRedirected));
  return CheckedHandle{std::move(fd), {info->id.dev, info->id.ino}};
}

Result<CheckedHandle> create_entry_beneath(int dir, std::string_view name, const std::string& expected,
                                           EntryKind kind, Creation creation) {
  if (utf16_units(name) >= kMaxNameUnits) return fail("The managed LoRA entry name is too long.");
  const std::string n(name);
  UniqueFd fd;
  if (kind == EntryKind::directory) {
    // With open_if the existing name may be of any kind; the checks after the open decide whether
    // it is usable.
    if (::mkdirat(dir, n.c_str(), 0700) != 0 && !(errno == EEXIST && creation == Creation::open_if)) {
      return fail("The managed LoRA staging entry could not be created safely.");
    }
    fd.reset(::openat(dir, n.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  } else {
    // O_EXCL refuses a name that exists, even as a dangling link, whatever creation says.
    fd.reset(::openat(dir, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  }
  if (!fd) return fail("The managed LoRA staging entry could not be created safely.");
  auto info = platform::stat_fd(fd.get());
  if (!info) return fail(std::string(kEntryIdentityUnavailable));
  constexpr const char* kStagingRedirected = "The managed LoRA staging entry is redirected or unsafe.";
  if (info->redirected() || !kind_matches(*info, kind)) return fail(kStagingRedirected);
  QOR_TRY(std::string final_path, final_path_of_handle(fd.get()));
  if (final_path != expected) return fail(kStagingRedirected);
  return CheckedHandle{std::move(fd), {info->id.dev, info->id.ino}};
}

Status check_within(const std::string& path, const std::string& root) {
  // Compares text only, so both paths must already be resolved. For root "/a/b", "/a/b/c" passes,
  // "/a/bc" fails on the separator and "/a/b/" on the length.
  if (path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/') return {};
  return fail("The managed LoRA entry escaped private storage.");
}

Status remove_if_unchanged(int dir, const std::string& name, const FileIdentity& identity, EntryKind kind) {
  // Linux removes by name, not by descriptor: the name is checked to still hold the recorded file
  // right before it goes.
  struct stat st {};
  // A name that has already gone ends here, as a failed removal and not as a changed entry.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail("The managed LoRA entry could not be removed.");
  }
  if (FileIdentity{st.st_dev, st.st_ino} != identity) return fail(std::string(kEntryChanged));
  // The flag has to match the kind: without AT_REMOVEDIR unlinkat refuses a folder, with it
  // anything else.
  if (::unlinkat(dir, name.c_str(), kind == EntryKind::directory ? AT_REMOVEDIR : 0) != 0) {
    return fail("The managed LoRA entry could not be removed.");
  }
  return {};
}

Result<RootScan> scan_root(const std::filesystem::path& root) {
  QOR_TRY(UniqueFd dir, platform::open_dir_nofollow(root));
  QOR_TRY(std::vector<std::string> names, platform::list_dir(dir.get()));
  return RootScan{std::move(dir), std::move(names)};
}

}  // namespace qor::app::loras
