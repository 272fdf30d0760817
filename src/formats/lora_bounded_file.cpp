/*
 * Reads a whole file into a string under a byte cap, testing the size reported at opening and then
 * the bytes actually read.
 */
#include "formats/lora_bounded_file.hpp"

#include "formats/package_file.hpp"

namespace qor::formats {

Result<std::string> read_bounded_lora_file(const std::filesystem::path& path, std::size_t cap, std::string_view label) {
  const std::string name(label);
  const std::string unsafe = name + " is missing, redirected, or too large";
  QOR_TRY(platform::OpenFile file,
          open_checked_file(path, {"could not inspect " + name + ": ", unsafe, "could not read " + name + ": "}));
  if (file.info.size > cap) return fail(unsafe);
  // Asking for one byte beyond the cap exposes a longer file: with cap 100, 101 bytes come back
  // and are refused.
  auto bytes = platform::read_up_to(file.fd.get(), cap + 1);
  if (!bytes) return fail("could not read " + name + ": " + bytes.error().message());
  // The file may have grown since it was described.
  if (bytes->size() > cap) return fail(unsafe);
  return std::move(bytes).value();
}

}  // namespace qor::formats
