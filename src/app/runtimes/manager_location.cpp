/*
 * Checks the shipped runtime manager against its expected hash and remembers where it was found.
 * The path is examined first, then opened and compared with what was examined, and the hash is
 * taken from that open file. RuntimeManagerLocation records a path only after this succeeds, and a
 * mutex guards the record between threads.
 */
#include "app/runtimes/manager_location.hpp"

#include "core/sha256.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/file_info.hpp"
#include "platform/files/files.hpp"

namespace qor::app::runtimes {
namespace {

constexpr std::size_t kHashChunk = 65536;

bool usable_program(const platform::FileInfo& info) {
  return info.is_regular() && !info.redirected() && info.size >= 1 && info.size <= kMaxManagerBytes;
}

}  // namespace

Status verify_runtime_manager(const std::filesystem::path& path, std::string_view expected_sha256) {
  auto described = platform::stat_path(path);
  if (!described) return fail(std::string(kManagerMissing));
  // A link, a mount point, a folder, a FIFO, socket or device, or a size out of bounds.
  if (!usable_program(*described)) return fail(std::string(kManagerRedirected));
  auto parent = platform::open_parent(path);
  if (!parent) return fail("Could not open the signed runtime manager: " + parent.error().message);
  auto opened = platform::open_regular_at(parent->fd.get(), parent->name);
  if (!opened) {
    if (platform::unsafe(opened.error())) return fail(std::string(kManagerRedirected));
    return fail("Could not open the signed runtime manager: " + opened.error().message);
  }
  // The name now leads to another file than the one checked: it was swapped in between.
  if (opened->info.id != described->id || !usable_program(opened->info)) {
    return fail(std::string(kManagerRedirected));
  }
  // Reads through the open descriptor, so renaming or replacing the path now has no effect on what
  // is hashed.
  auto digest = sha256_fd(opened->fd.get(), kHashChunk);
  if (!digest) return fail("Could not verify the runtime manager: " + digest.error().message);
  if (digest->hex() != expected_sha256) return fail(std::string(kManagerHashMismatch));
  return {};
}

Status RuntimeManagerLocation::resolve_runtime_manager_path(const std::filesystem::path& folder) {
  std::filesystem::path path = folder / kManagerRelativePath;
  // Hashing up to 16 MiB happens before the lock is taken, so location() is not held up by it. A
  // repeated call verifies the file again, and a failure leaves an earlier record as it was.
  QOR_CHECK(verify_runtime_manager(path, expected_));
  std::lock_guard lock(mutex_);
  if (!location_) {
    location_ = std::move(path);
    return {};
  }
  if (*location_ == path) return {};
  return fail(std::string(kManagerElsewhere));
}

std::optional<std::filesystem::path> RuntimeManagerLocation::location() const {
  std::lock_guard lock(mutex_);
  return location_;
}

}  // namespace qor::app::runtimes
