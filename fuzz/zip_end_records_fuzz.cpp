// Feeds arbitrary file endings to the end-record check: it must end in a value or an error, never
// a crash, and what it accepts must keep its promises: no more entries than the limit, and checked
// bytes that are the file's own, with a directory inside the file no larger than its count allows.
// An odd first byte forges the end records from fields taken from the input, after a real
// three-entry directory, so the checks past the signatures are reached without the fuzzer having
// to find the zip layout.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "platform/zip/zip_end_records.hpp"
#include "support/zip_forge.hpp"

namespace {

using qor::fuzz::Input;
using qor::test::ForgeEnd;

std::string structured(Input in) {
  static const qor::test::ForgedParts parts = qor::test::forge_parts(
      {{.name = "a", .data = "1"}, {.name = "bb", .data = "22"}, {.name = "ccc", .data = "333"}});
  const std::string& body = parts.body;
  const std::string& directory = parts.directory;
  const std::uint8_t shape = in.byte();
  const std::uint8_t more = in.byte();
  ForgeEnd end{.entries = 3, .size = directory.size(), .offset = body.size()};
  end.zip64 = shape & 1;
  if (shape & 2) end.entries = in.byte() % 8;
  if (shape & 4) end.size = (shape & 8) ? in.u64() : directory.size() + static_cast<std::int8_t>(in.byte());
  if (shape & 16) end.offset = (shape & 8) ? in.u64() : body.size() + static_cast<std::int8_t>(in.byte());
  if (shape & 32) end.entries_on_disk = in.byte() % 8;
  if (shape & 64) end.comment = in.bytes(64);
  if (shape & 128) end.comment_length = static_cast<std::uint16_t>(in.u32());
  if (more & 1) end.disk = in.byte() % 3;
  if (more & 2) end.directory_disk = in.byte() % 3;
  if (more & 4) end.zip64_at = (more & 8) ? in.u64() : body.size() + directory.size() + in.byte() % 8;
  if (more & 16) end.total_disks = in.byte() % 3;
  if (more & 32) end.classic_entries = static_cast<std::uint16_t>(in.u32());
  if (more & 64) end.locator_disk = in.byte() % 2;
  std::string bytes = body + directory + in.bytes(32);
  bytes += qor::test::forge_end(end, bytes.size());
  if (more & 128) bytes += std::string(reinterpret_cast<const char*>(in.p), in.n);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint64_t limit = data[1] % 8;
  Input rest{data + 2, size - 2};
  std::string bytes = (data[0] & 1) ? structured(rest) : std::string(reinterpret_cast<const char*>(rest.p), rest.n);
  int fd = memfd_create("zip", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    return 0;
  }
  const qor::platform::ZipLimits limits{limit};
  qor::platform::ZipRefusal refusal;
  auto checked = qor::platform::zipio::check_end_records(fd, bytes.size(), limits, refusal);
  ::close(fd);
  if (!checked) {
    // An archive refused for its entries names a count over the limit.
    if (checked.error().is(qor::platform::ZipErrorKind::too_many_entries) && refusal.entries <= limit) std::abort();
    return 0;
  }
  if (checked->entries > limit) std::abort();
  if (checked->directory_size > bytes.size() || checked->directory_offset > bytes.size() - checked->directory_size ||
      checked->directory_size > qor::platform::zipio::max_directory_size(limits, checked->entries)) {
    std::abort();
  }
  for (const auto& b : checked->bytes) {
    if (b.at > bytes.size() || b.bytes.size() > bytes.size() - b.at) std::abort();
    if (bytes.compare(b.at, b.bytes.size(), b.bytes) != 0) std::abort();
  }
  return 0;
}
