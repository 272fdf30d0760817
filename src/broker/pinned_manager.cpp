#include "broker/pinned_manager.hpp"

#include <unistd.h>

#include "core/sha256.hpp"
#include "platform/dirs.hpp"
#include "platform/files.hpp"

namespace qor::broker {
namespace {

// The size of every read while hashing.
constexpr std::size_t kHashReadBytes = 65536;

BrokerError invalid() { return BrokerError::broker("runtime manager is missing or invalid"); }

// Only its owner may change the file, and the owner is root or the broker's own user: nobody
// else can swap the program between runs.
bool is_trusted_program(const platform::FileInfo& info) {
  return info.is_regular() && !info.redirected() && info.size > 0 && (info.uid == 0 || info.uid == ::geteuid()) &&
         (info.mode & 022) == 0;
}

}  // namespace

BrokerResult<PinnedManager> verify_manager_pin(const std::filesystem::path& path, std::string_view pin) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return fail(BrokerError::io(ec.message()));
  auto parent = platform::open_parent(absolute);
  if (!parent) return fail(BrokerError::io(parent.error().message()));
  auto opened = platform::open_at(parent->fd.get(), parent->name);
  if (!opened) {
    if (opened.error().unsafe()) return fail(invalid());
    return fail(BrokerError::io(opened.error().message()));
  }
  if (!is_trusted_program(opened->info)) return fail(invalid());
  auto digest = sha256_fd(opened->fd.get(), kHashReadBytes);
  if (!digest) return fail(BrokerError::io(digest.error().message));
  std::string hex = digest->hex();
  if (hex != pin) return fail(BrokerError::broker("runtime manager identity does not match the broker pin"));
  return PinnedManager{std::move(absolute), std::move(opened->fd), std::move(hex)};
}

}  // namespace qor::broker
