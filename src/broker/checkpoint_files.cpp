/*
 * Reads, replaces and removes files in the state folder, by name relative to its open descriptor.
 * New content goes to a temporary sibling first and takes the real name only once it is completely
 * written and closed. Reading tells a missing file, which is an empty success, from one that is
 * refused.
 */
#include "broker/checkpoint_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "core/text.hpp"
#include "platform/files/file_info.hpp"
#include "platform/files/files.hpp"

namespace qor::broker {
namespace {

constexpr const char* kWriteFailed = "Could not write Runtime Broker checkpoint: ";

}  // namespace

std::string checkpoint_temp_name(std::string_view name) {
  const bool usable = platform::is_plain_name(name) && is_valid_utf8(name);
  // Process 4321 writing verified-catalog-v2.json uses ".verified-catalog-v2.json.4321.tmp".
  return "." + std::string(usable ? name : "checkpoint") + "." + std::to_string(::getpid()) + ".tmp";
}

Status write_file_atomically(int dir, std::string_view name, std::string_view bytes) {
  const std::string temp = checkpoint_temp_name(name);
  // An earlier process with the same id may have left this name behind, which would stand in the
  // way of creating it new.
  if (auto removed = platform::remove_file_at(dir, temp); !removed && !removed.error().not_found()) {
    return fail(kWriteFailed + platform::message_with_code(removed.error()));
  }
  {
    auto file = platform::create_new_at(dir, temp, 0600);
    if (!file) return fail(kWriteFailed + platform::message_with_code(file.error()));
    if (auto written = platform::write_all(file->get(), bytes); !written) {
      return fail(kWriteFailed + platform::message_with_code(written.error()));
    }
    // Closed by hand because a close can report a late write error, which must stop the rename.
    // Releasing the descriptor first keeps its owner from closing it twice.
    if (::close(file->release()) != 0) return fail(kWriteFailed + platform::message_with_code(platform::last_os_error()));
  }
  if (auto renamed = platform::rename_at(dir, temp, dir, name); !renamed) {
    return fail("Could not publish Runtime Broker checkpoint: " + platform::message_with_code(renamed.error()));
  }
  return {};
}

Result<std::optional<std::string>> read_state_file(int dir, std::string_view name, std::size_t limit,
                                                   StateFileRights rights) {
  auto file = platform::open_regular_at(dir, name);
  if (!file) {
    if (file.error().not_found()) return std::optional<std::string>();
    return fail(platform::message_with_code(file.error()));
  }
  // The mask keeps the group and other bits: 0600 gives 0 and passes, 0640 gives 040 and is
  // refused.
  if (rights == StateFileRights::owner_only && (file->info.uid != ::geteuid() || (file->info.mode & 077) != 0)) {
    return fail("the file is another user's or grants others rights");
  }
  if (file->info.size == 0 || file->info.size > limit) return fail("the file's size is outside its bounds");
  // One byte beyond the limit is asked for so that a file that grew after its size was taken is
  // noticed: with a limit of 4096, reading 4097 bytes means refusal.
  auto bytes = platform::read_up_to(file->fd.get(), limit + 1);
  if (!bytes) return fail(platform::message_with_code(bytes.error()));
  if (bytes->empty() || bytes->size() > limit) return fail("the file's size is outside its bounds");
  return std::optional<std::string>(std::move(*bytes));
}

void remove_checkpoint_file(int dir, const Diagnostics& diagnostics) {
  auto removed = platform::remove_file_at(dir, kCheckpointFile);
  if (!removed && !removed.error().not_found()) {
    write_diagnostic(diagnostics, "Could not remove stale Runtime Broker checkpoint: " + platform::message_with_code(removed.error()));
  }
}

}  // namespace qor::broker
