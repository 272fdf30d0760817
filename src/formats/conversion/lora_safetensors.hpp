#pragma once
// The inspection of a user's .safetensors LoRA before a conversion: the file must be one regular
// file in the safetensors layout (an unsigned 64-bit little-endian header length, that much JSON
// header, then the tensor data) within fixed limits. Only the header is interpreted; the data is
// read once, by the hash over the whole file. The result describes the factors, ranks, dtypes,
// metadata and trigger words, and the converter family the LoRA is a candidate for.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::formats {

struct SafetensorsInspection {
  std::string name;  // the file name, or "LoRA.safetensors" when it is not UTF-8
  std::uint64_t bytes = 0;
  std::string sha256;
  std::uint64_t header_bytes = 0;
  std::uint64_t tensor_count = 0;  // factor tensors: every tensor but the alphas
  std::uint64_t alpha_count = 0;
  std::uint64_t source_tensor_count = 0;
  std::uint64_t target_count = 0;  // base names with a down or an up factor
  std::uint64_t complete_pairs = 0;
  std::uint64_t incomplete_pairs = 0;
  std::vector<std::uint64_t> ranks;  // distinct, ascending
  std::vector<std::string> dtypes;   // distinct factor dtypes, ascending
  std::string metadata_name;
  std::string metadata_version;
  std::string metadata_base_model;
  std::string metadata_author;
  std::string metadata_source_url;
  std::string metadata_license_name;
  std::string metadata_license_url;
  std::vector<std::string> candidate_triggers;
  std::string trigger_source;
  json::Object metadata;
  bool candidate_compatible = false;
  std::string candidate_family;  // "zimage-turbo-512", "flux2-klein-9b", "krea2" or empty
  std::uint64_t candidate_factor_count = 0;

  // The record as the front end reads it, members in ascending order of their names.
  json::Value to_json_value() const;
};

// Inspects the source file at path. Errors are user-facing sentences. The final component is
// never followed: a link, folder, FIFO, socket, device or mount point is refused before it is
// opened, the file is then opened without following a link or blocking and judged again from the
// descriptor, and everything, the hash included, is read from that one descriptor.
Result<SafetensorsInspection> inspect_safetensors_lora(const std::filesystem::path& path);

// The part of the inspection that reads the header text: everything but name, bytes and sha256,
// for a header followed by data_length bytes of tensor data.
Result<SafetensorsInspection> inspect_safetensors_header(std::string_view header, std::uint64_t data_length);

// The width of an accepted dtype ("F16" and "BF16" 2, "F32" 4), or 0 for any other text.
std::uint64_t lora_tensor_dtype_width(std::string_view dtype);

}  // namespace qor::formats
