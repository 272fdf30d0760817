// Feeds arbitrary archives to the zip reader: listing, opening and reading every entry must
// end in a value or an error, never a crash, and never yield more than an entry declares.
// An odd first byte builds a structurally valid archive from the rest (fields taken from the
// input), so entry reading is reached without the fuzzer having to find the zip layout; there an
// entry whose local header names another file must never open.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "platform/zip/zip_reader.hpp"
#include "support/zip_forge.hpp"

namespace {

using qor::fuzz::Input;

struct Forged {
  std::string bytes;
  std::vector<bool> local_differs;  // by entry
};

Forged structured(Input in) {
  std::vector<qor::test::ForgeEntry> entries;
  std::vector<bool> local_differs;
  std::size_t count = in.byte() % 5;
  for (std::size_t i = 0; i < count; ++i) {
    qor::test::ForgeEntry e;
    std::uint8_t shape = in.byte();
    e.name = in.bytes(16);
    e.data = in.bytes(200);
    e.method = (shape & 1) ? 8 : 0;
    if (shape & 2) e.size = in.u32() % 100'000;
    if (shape & 4) e.crc = in.u32();
    if (shape & 8) e.payload = in.bytes(120);
    if (shape & 16) e.flags = static_cast<std::uint16_t>(in.u32());
    if (shape & 32) e.method = static_cast<std::uint16_t>(in.u32() & 0xff);
    if (shape & 64) e.external_attributes = in.u32();
    if (shape & 128) e.zip64 = true;
    if (in.byte() & 1) e.local_name = in.bytes(16);
    local_differs.push_back(e.local_name && *e.local_name != e.name);
    entries.push_back(std::move(e));
  }
  return {qor::test::forge_zip(entries), std::move(local_differs)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Forged forged = (data[0] & 1) ? structured(Input{data + 1, size - 1})
                                 : Forged{std::string(reinterpret_cast<const char*>(data + 1), size - 1), {}};
  const std::string& bytes = forged.bytes;
  int fd = memfd_create("zip", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    return 0;
  }
  {
    auto archive = qor::platform::ZipArchive::open(fd, 100'000);
    if (archive) {
      std::uint64_t budget = 4 << 20;  // bytes read per input, bombs included
      char buf[4096];
      std::uint64_t n = std::min<std::uint64_t>(archive->entry_count(), 64);
      for (std::uint64_t i = 0; i < n; ++i) {
        auto entry = archive->entry(i);
        if (!entry) continue;
        (void)entry->unix_mode();
        auto reader = archive->open_entry(i);
        if (!reader) continue;
        if (i < forged.local_differs.size() && forged.local_differs[i]) std::abort();
        std::uint64_t total = 0;
        while (budget > 0) {
          auto got = reader->read(buf, sizeof buf);
          if (!got || *got == 0) break;
          total += *got;
          budget -= std::min<std::uint64_t>(budget, *got);
          if (total > entry->size) std::abort();  // must never hand out more than declared
        }
      }
    }
  }
  ::close(fd);
  return 0;
}
