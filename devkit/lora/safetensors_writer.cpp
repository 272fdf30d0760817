/*
 * Builds safetensors headers and writes them in front of a data region of zeros. A
 * SafetensorsHeader collects metadata and tensors while end_ tracks the furthest data offset; its
 * text and data size then go to write_safetensors, which puts the length prefix before the header
 * and has write_zero_extended_at create the file and stretch it to full size. family_source_header
 * fills such a header from a family's factor layout.
 */
#include "lora/safetensors_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/json_writer.hpp"
#include "formats/conversion/lora_factor_layout.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/files.hpp"

namespace qor::devkit {
namespace {

std::uint64_t dtype_width(std::string_view dtype) {
  if (dtype == "F16" || dtype == "BF16") return 2;
  if (dtype == "F32") return 4;
  if (dtype == "F64") return 8;
  return 1;
}

std::string length_prefix(std::uint64_t n) {
  std::string out(8, '\0');
  // Shifting takes the least significant byte first whatever the host's byte order: 258 gives the
  // bytes 2 and 1, then six zeros.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out;
}

}  // namespace

SafetensorsHeader& SafetensorsHeader::add(std::string name, std::string dtype, std::vector<std::uint64_t> shape) {
  std::uint64_t bytes = dtype_width(dtype);
  // An empty shape skips the loop, so a BF16 scalar takes 2 bytes, while a BF16 tensor of {16, 64}
  // takes 2048 and a zero dimension gives an empty range.
  for (std::uint64_t d : shape) bytes *= d;
  const std::uint64_t start = end_;
  return add_at(std::move(name), std::move(dtype), std::move(shape), start, start + bytes);
}

SafetensorsHeader& SafetensorsHeader::add_at(std::string name, std::string dtype, std::vector<std::uint64_t> shape,
                                             std::uint64_t start, std::uint64_t end) {
  tensors_.push_back({std::move(name), std::move(dtype), std::move(shape), start, end});
  // Taking the maximum keeps end_ from moving back when add_at places a tensor inside earlier
  // data: after [0, 100) and [20, 40) the next add still starts at 100.
  end_ = std::max(end_, end);
  return *this;
}

SafetensorsHeader& SafetensorsHeader::metadata(std::string key, std::string value) {
  metadata_.emplace_back(std::move(key), std::move(value));
  return *this;
}

std::string SafetensorsHeader::text() const {
  json::Writer w;
  w.begin_object();
  if (!metadata_.empty()) {
    w.key("__metadata__").begin_object();
    for (const auto& [key, value] : metadata_) w.key(key).string(value);
    w.end_object();
  }
  for (const SafetensorsTensor& t : tensors_) {
    w.key(t.name).begin_object().key("dtype").string(t.dtype).key("shape").begin_array();
    for (std::uint64_t d : t.shape) w.u64(d);
    w.end_array().key("data_offsets").begin_array().u64(t.start).u64(t.end).end_array().end_object();
  }
  w.end_object();
  return std::move(w).take();
}

std::uint64_t SafetensorsHeader::data_bytes() const { return end_; }

Status write_zero_extended_at(int dir, const std::string& name, std::string_view prefix, std::uint64_t size) {
  auto file = platform::create_new_at(dir, name, 0644);
  if (!file) return fail(name + ": " + file.error().message);
  if (auto written = platform::write_all(file->get(), prefix); !written) {
    return fail(name + ": " + written.error().message);
  }
  // size is the length of the whole file, prefix included, so it must not be below the prefix
  // length or the call would cut the prefix short. The added range reads as zeros.
  if (::ftruncate(file->get(), static_cast<off_t>(size)) != 0) return fail(name + ": " + std::strerror(errno));
  return {};
}

Status write_safetensors(const std::filesystem::path& path, std::string_view header, std::uint64_t data_bytes,
                         std::optional<std::uint64_t> declared_length) {
  auto parent = platform::open_parent(path);
  if (!parent) return fail(path.string() + ": " + parent.error().message);
  // declared_length changes only the eight length bytes. The file size is still worked out from
  // the real header, so a header length that disagrees with the content can be produced on
  // purpose.
  const std::string prefix = length_prefix(declared_length.value_or(header.size())) + std::string(header);
  if (auto made = write_zero_extended_at(parent->fd.get(), parent->name, prefix, prefix.size() + data_bytes); !made) {
    return fail(path.string() + ": " + made.error().message);
  }
  return {};
}

Status write_safetensors(const std::filesystem::path& path, const SafetensorsHeader& header) {
  return write_safetensors(path, header.text(), header.data_bytes());
}

Result<SafetensorsHeader> family_source_header(std::string_view family) {
  const formats::FactorLayout* layout = formats::factor_layout_of(family);
  if (!layout) return fail("unknown converter family " + std::string(family));
  SafetensorsHeader header;
  std::string prefix;
  bool alpha = true;
  if (family == formats::kZImageFamily) {
    prefix = "diffusion_model.";
    header.metadata("modelspec.architecture", "Z-Image/lora");
  } else if (family == formats::kFlux2KleinFamily) {
    prefix = "transformer.";
    header.metadata("modelspec.architecture", "Flux.2/lora");
  } else {
    alpha = false;
  }
  // Each add starts where the previous one ended, so the data follows target order without gaps.
  // If the first target has a_shape {16, 64} and b_shape {128, 16}, down covers [0, 2048), up
  // [2048, 6144) and alpha [6144, 6146).
  for (const formats::FactorTarget& target : layout->targets()) {
    const std::string base = prefix + target.name;
    header.add(base + ".lora_down.weight", "BF16", {target.a_shape[0], target.a_shape[1]});
    header.add(base + ".lora_up.weight", "BF16", {target.b_shape[0], target.b_shape[1]});
    if (alpha) header.add(base + ".alpha", "BF16", {});
  }
  return header;
}

}  // namespace qor::devkit
