/*
 * Opens LoRA packages and their entries under the rule that only stored entries are read, and
 * turns the zip layer's failures into the texts LoRA readers report. open_lora_entry works by
 * index and keeps the reason for a failed opening, while read_lora_archive_entry works by name and
 * folds most such failures into "absent".
 */
#include "formats/lora/lora_archive.hpp"

namespace qor::formats {

using platform::ZipErrorKind;

std::string lora_zip_error_text(const Error& e) {
  // An error that carries no zip kind is treated as invalid, so it falls to the default and keeps
  // its own message.
  switch (e.kind<ZipErrorKind>().value_or(ZipErrorKind::invalid)) {
    case ZipErrorKind::method: return "unsupported Zip archive: Compression method not supported";
    case ZipErrorKind::encrypted: return "unsupported Zip archive: Encrypted files are not supported";
    case ZipErrorKind::crc: return "Invalid checksum";
    default: return e.message;
  }
}

Result<NamedArchive> open_lora_archive(platform::UniqueFd file) {
  // The zip view borrows the descriptor, so file is moved into the same NamedArchive to keep it
  // open for as long as the view is used.
  auto zip = platform::ZipArchive::open(file.get(), kLoraPackageZipLimits);
  if (!zip) return fail("invalid ZIP64 LoRA: " + zip.error().message);
  return NamedArchive(std::move(file), std::move(zip).value());
}

Result<platform::ZipEntryReader> open_lora_entry(const NamedArchive& archive, std::uint64_t index) {
  auto reader = archive.zip().open_entry(index);
  if (!reader) return fail(lora_zip_error_text(reader.error()));
  // The zip layer inflates deflate itself; LoRA packages hold stored entries only.
  if (reader->entry().method != platform::kZipStored) {
    // The message can stay empty because the method kind selects a fixed text.
    return fail(lora_zip_error_text(Error(ZipErrorKind::method, "")));
  }
  return std::move(reader).value();
}

Result<std::string> read_lora_archive_entry(const NamedArchive& archive, std::string_view name, std::size_t cap) {
  const std::string absent = "required archive entry is absent: " + std::string(name);
  const std::optional<std::uint64_t> index = archive.find(name);
  if (!index) return fail(absent);
  // A compressed or encrypted entry says so; one that cannot be opened otherwise counts as absent.
  auto reader = archive.zip().open_entry(*index);
  if (!reader) {
    const Error& e = reader.error();
    if (e.is(ZipErrorKind::method) || e.is(ZipErrorKind::encrypted)) return fail(lora_zip_error_text(e));
    return fail(absent);
  }
  if (reader->entry().method != platform::kZipStored) {
    return fail(lora_zip_error_text(Error(ZipErrorKind::method, "")));
  }
  // The declared size is tested before read_all so that an oversized entry gets a text with its
  // name in it.
  if (reader->entry().size > cap) return fail("archive entry exceeds its allowed size: " + std::string(name));
  auto bytes = reader->read_all(cap);
  if (!bytes) return fail(lora_zip_error_text(bytes.error()));
  return std::move(bytes).value();
}

}  // namespace qor::formats
