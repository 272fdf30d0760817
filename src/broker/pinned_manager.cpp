/*
 * Opens the manager, hashes it through the descriptor that open returned, and hands that
 * descriptor on only when the digest equals the pin.
 */
#include "broker/pinned_manager.hpp"

#include "broker/trusted_program.hpp"
#include "core/sha256.hpp"

namespace qor::broker {
namespace {

// The size of every read while hashing.
constexpr std::size_t kHashReadBytes = 65536;

}  // namespace

Result<PinnedManager> verify_manager_pin(const std::filesystem::path& path, std::string_view pin) {
  std::filesystem::path absolute;
  auto opened = open_trusted_program(path, &absolute);
  if (!opened) return fail(broker_io(opened.error().message));
  if (!*opened) return fail(broker_failure("runtime manager is missing or invalid"));
  // Reading the descriptor instead of the path ties the digest to the file just inspected, even if
  // the name is replaced meanwhile.
  auto digest = sha256_fd((*opened)->fd.get(), kHashReadBytes);
  if (!digest) return fail(broker_io(digest.error().message));
  std::string hex = digest->hex();
  if (hex != pin) return fail(broker_failure("runtime manager identity does not match the broker pin"));
  return PinnedManager{std::move(absolute), std::move((*opened)->fd), std::move(hex)};
}

}  // namespace qor::broker
