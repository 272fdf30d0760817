/*
 * Reads a whole small file in two steps: the file is opened and checked, by path or by name in an
 * open folder, and then read_within applies the cap. One set of texts built from the label serves
 * both steps, so too large a file reads the same as a redirected one.
 */
#include "formats/lora/lora_bounded_file.hpp"

#include "formats/archive/package_file.hpp"

namespace qor::formats {
namespace {

CheckedFileTexts texts_of(std::string_view label) {
  const std::string name(label);
  return {"could not inspect " + name + ": ", name + " is missing, redirected, or too large",
          "could not read " + name + ": "};
}

Result<std::string> read_within(const platform::OpenFile& file, std::size_t cap, const CheckedFileTexts& texts) {
  if (file.info.size > cap) return fail(texts.not_regular);
  // One byte beyond the cap is enough to tell a file that fits from one that does not: with a cap
  // of 100, a result of 101 bytes is refused.
  auto bytes = platform::read_up_to(file.fd.get(), cap + 1);
  if (!bytes) return fail(texts.cannot_open + bytes.error().message);
  // The file may have grown since it was described.
  if (bytes->size() > cap) return fail(texts.not_regular);
  return std::move(bytes).value();
}

}  // namespace

Result<std::string> read_bounded_lora_file(const std::filesystem::path& path, std::size_t cap, std::string_view label) {
  const CheckedFileTexts texts = texts_of(label);
  QOR_TRY(const platform::OpenFile file, open_checked_file(path, texts));
  return read_within(file, cap, texts);
}

Result<std::string> read_bounded_lora_file_at(int dir, std::string_view name, std::size_t cap, std::string_view label) {
  const CheckedFileTexts texts = texts_of(label);
  QOR_TRY(const platform::OpenFile file, open_checked_file_at(dir, name, texts));
  return read_within(file, cap, texts);
}

}  // namespace qor::formats
