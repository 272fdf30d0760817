#pragma once
// Safetensors files for development and tests, built from text so that nothing binary is kept in
// the tree: an 8-byte little-endian header length, the header's bytes exactly as given, then a
// data region of zeros made by extending the file (ftruncate), so a source of hundreds of
// megabytes costs almost no disk.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace qor::devkit {

struct SafetensorsTensor {
  std::string name;
  std::string dtype;
  std::vector<std::uint64_t> shape;
  std::uint64_t start = 0;  // the range of the data region it covers
  std::uint64_t end = 0;
};

// A header built member by member and written in the order given: "__metadata__" first when it
// holds anything, then the tensors as added.
class SafetensorsHeader {
 public:
  // Places the tensor right after the data so far, covering its dtype's width ("F16" and "BF16"
  // 2, "F32" 4, "F64" 8, any other 1) times the product of its dimensions.
  SafetensorsHeader& add(std::string name, std::string dtype, std::vector<std::uint64_t> shape);
  // Places the tensor at [start, end), whatever its shape says.
  SafetensorsHeader& add_at(std::string name, std::string dtype, std::vector<std::uint64_t> shape,
                            std::uint64_t start, std::uint64_t end);
  // A string member of "__metadata__"; a key given twice is written twice.
  SafetensorsHeader& metadata(std::string key, std::string value);

  const std::vector<SafetensorsTensor>& tensors() const { return tensors_; }
  // The compact JSON text of the header.
  std::string text() const;
  // The end of the furthest tensor: the data region the header needs.
  std::uint64_t data_bytes() const;

 private:
  std::vector<std::pair<std::string, std::string>> metadata_;
  std::vector<SafetensorsTensor> tensors_;
  std::uint64_t end_ = 0;
};

// Writes a new file at path (an existing entry is refused): the header length (declared_length
// when given, else the header's size), the header bytes exactly, then data_bytes zeros.
Status write_safetensors(const std::filesystem::path& path, std::string_view header, std::uint64_t data_bytes,
                         std::optional<std::uint64_t> declared_length = std::nullopt);
Status write_safetensors(const std::filesystem::path& path, const SafetensorsHeader& header);

// A new file of size bytes: prefix, then zeros up to size, added by extending the file.
Status write_zero_extended_at(int dir, const std::string& name, std::string_view prefix, std::uint64_t size);

// The header of a LoRA that the source inspection takes for the family ("zimage-turbo-512",
// "flux2-klein-9b" or "krea2"): every target's down and up factor in BF16 with the layout's
// shapes, in target order. Z-Image names them "diffusion_model." + target and FLUX.2 Klein
// "transformer." + target, each with a BF16 alpha of shape [] and the family's
// "modelspec.architecture"; Krea 2 keeps the target names, with no alpha and no metadata.
Result<SafetensorsHeader> family_source_header(std::string_view family);

}  // namespace qor::devkit
