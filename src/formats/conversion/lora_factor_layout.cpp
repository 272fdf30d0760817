/*
 * Builds the ordered target tables of three model families and binds each to its rank, alpha,
 * allowed types and file naming in one constant row. Checking records and generating them both go
 * through such a row, so they cannot drift apart. A target's position is part of its data: it is
 * written into the factor file names and decides which record it is compared with. Reordering the
 * loops or the add calls below therefore renames files and makes existing records fail to match.
 */
#include "formats/conversion/lora_factor_layout.hpp"

#include <algorithm>
#include <cstdio>

namespace qor::formats {
namespace {

using Shape = std::array<std::uint64_t, 2>;

constexpr std::string_view kFp16 = "FP16";

// The layout rows hold spans over these arrays, which therefore need static storage. Order matters
// as well: layout_factor_records writes the first entry, here "BF16", while a check accepts any of
// them.
constexpr std::array<std::string_view, 3> kKrea2SourceDtypes = {"BF16", "FP16", "FP32"};
constexpr std::array<std::string_view, 1> kBf16Only = {"BF16"};
constexpr std::array<std::string_view, 2> kKrea2Normalizations = {"zero-pad-rank", "none"};
constexpr std::array<std::string_view, 1> kAlphaOverRank = {"alpha-over-rank"};

// digits is a minimum width: 7 with 4 digits gives "0007", and 12345 stays "12345". The buffer has
// room for the 20 digits of the largest 64-bit value.
std::string padded(std::size_t n, int digits) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%0*zu", digits, n);
  return buffer;
}

void add(std::vector<FactorTarget>& out, std::string name, Shape a, Shape b) {
  out.push_back({std::move(name), a, b});
}

// Gives the indexed name the signature of FactorLayout::file_name; the target plays no part in it.
std::string indexed_name(std::size_t index, const FactorTarget&, char side) {
  return indexed_factor_file_name(index, side);
}

bool is_one_of(std::string_view value, std::span<const std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// Equal length plus the right start and end means the path is exactly folder and name, without
// joining them first. For "0000-a.fp16" the length must be 16 + 11 = 27; without that test
// "payload/factors/x/0000-a.fp16" would pass too.
bool tensor_matches(const FactorTensor& tensor, const std::string& file_name, const Shape& shape) {
  return tensor.shape == shape && tensor.path.size() == kFactorFolder.size() + file_name.size() &&
         tensor.path.starts_with(kFactorFolder) && tensor.path.ends_with(file_name);
}

}  // namespace

// 28 blocks of 8 targets take indices 0 to 223, and 2 groups of 2 sub-blocks of 8 take 224 to 255,
// which makes the 256 of the layout row. Block 1's "attn.wq" is thus index 8.
std::vector<FactorTarget> krea2_factor_targets() {
  constexpr std::uint64_t r = 32;
  std::vector<FactorTarget> out;
  out.reserve(256);
  for (int k = 0; k < 28; ++k) {
    const std::string block = "diffusion_model.blocks." + std::to_string(k);
    add(out, block + ".attn.wq", {r, 6144}, {6144, r});
    add(out, block + ".attn.wk", {r, 6144}, {1536, r});
    add(out, block + ".attn.wv", {r, 6144}, {1536, r});
    add(out, block + ".attn.gate", {r, 6144}, {6144, r});
    add(out, block + ".attn.wo", {r, 6144}, {6144, r});
    add(out, block + ".mlp.gate", {r, 6144}, {16384, r});
    add(out, block + ".mlp.up", {r, 6144}, {16384, r});
    // The only target of a block that takes the wide side as input, so its "a" factor has 16384
    // columns and its "b" factor 6144 rows.
    add(out, block + ".mlp.down", {r, 16384}, {6144, r});
  }
  for (std::string_view group : {"layerwise_blocks", "refiner_blocks"}) {
    for (int s = 0; s < 2; ++s) {
      const std::string sub = "diffusion_model.txtfusion." + std::string(group) + "." + std::to_string(s);
      for (std::string_view p : {"wq", "wk", "wv", "gate", "wo"}) {
        add(out, sub + ".attn." + std::string(p), {r, 2560}, {2560, r});
      }
      add(out, sub + ".mlp.gate", {r, 2560}, {6912, r});
      add(out, sub + ".mlp.up", {r, 2560}, {6912, r});
      add(out, sub + ".mlp.down", {r, 6912}, {2560, r});
    }
  }
  return out;
}

// 8 blocks of 12 targets take indices 0 to 95 and 24 single blocks of 2 take 96 to 143, 144 in
// all.
std::vector<FactorTarget> flux2_factor_targets() {
  constexpr std::uint64_t r = 16;
  std::vector<FactorTarget> out;
  out.reserve(144);
  for (int k = 0; k < 8; ++k) {
    const std::string block = "transformer_blocks." + std::to_string(k) + ".";
    for (std::string_view p : {"attn.to_q", "attn.to_k", "attn.to_v", "attn.add_q_proj", "attn.add_k_proj",
                               "attn.add_v_proj", "attn.to_add_out", "attn.to_out.0"}) {
      add(out, block + std::string(p), {r, 4096}, {4096, r});
    }
    add(out, block + "ff.linear_in", {r, 4096}, {24576, r});
    // The input here is 12288, half the 24576 that linear_in puts out, so neither shape can be
    // derived from the other.
    add(out, block + "ff.linear_out", {r, 12288}, {4096, r});
    add(out, block + "ff_context.linear_in", {r, 4096}, {24576, r});
    add(out, block + "ff_context.linear_out", {r, 12288}, {4096, r});
  }
  for (int k = 0; k < 24; ++k) {
    const std::string block = "single_transformer_blocks." + std::to_string(k) + ".";
    // These widths are sums of those above: 36864 = 3 * 4096 + 24576, and 16384 = 4096 + 12288.
    add(out, block + "attn.to_qkv_mlp_proj", {r, 4096}, {36864, r});
    add(out, block + "attn.to_out", {r, 16384}, {4096, r});
  }
  return out;
}

// 30 layers of exactly 7 targets make 210. zimage_factor_file_name finds the layer by dividing the
// index by 7, so adding a target to a layer means changing that divisor too.
std::vector<FactorTarget> zimage_factor_targets() {
  constexpr std::uint64_t r = 16;
  std::vector<FactorTarget> out;
  out.reserve(210);
  for (int l = 0; l < 30; ++l) {
    const std::string layer = "layers." + std::to_string(l) + ".";
    for (std::string_view p : {"attention.to_q", "attention.to_k", "attention.to_v", "attention.to_out.0"}) {
      add(out, layer + std::string(p), {r, 3840}, {3840, r});
    }
    add(out, layer + "feed_forward.w1", {r, 3840}, {10240, r});
    add(out, layer + "feed_forward.w2", {r, 10240}, {3840, r});
    add(out, layer + "feed_forward.w3", {r, 3840}, {10240, r});
  }
  return out;
}

std::string indexed_factor_file_name(std::size_t index, char side) {
  return padded(index, 4) + "-" + side + ".fp16";
}

std::string zimage_factor_file_name(std::size_t index, const FactorTarget& target, char side) {
  // Index 13 is the last target of layer 1: 13 / 7 = 1, and "layers.1.feed_forward.w3" becomes
  // "0013-layer-01-feed_forward-w3-a.fp16". Underscores stay as they are.
  const std::size_t layer = index / 7;
  const std::string prefix = "layers." + std::to_string(layer) + ".";
  // The dot that ends the prefix keeps "layers.1." from matching a name in layer 10. A name
  // without the prefix is used whole.
  std::string rest = target.name.starts_with(prefix) ? target.name.substr(prefix.size()) : target.name;
  std::replace(rest.begin(), rest.end(), '.', '-');
  return padded(index, 4) + "-layer-" + padded(layer, 2) + "-" + rest + "-" + side + ".fp16";
}

const FactorLayout& krea2_factor_layout() {
  // Built once, on the first call, and alive until the program ends, so references and pointers to
  // it may be kept. The values follow the field order of FactorLayout. The count must agree with
  // what the target function returns, or no records ever match.
  static const FactorLayout layout{kKrea2Family, 256, krea2_factor_targets, 32, 32.0, kKrea2SourceDtypes,
                                   kFp16,        kKrea2Normalizations, indexed_name};
  return layout;
}

const FactorLayout& flux2_klein_factor_layout() {
  static const FactorLayout layout{kFlux2KleinFamily, 144, flux2_factor_targets, 16, 1.0, kBf16Only,
                                   kFp16,             kAlphaOverRank, indexed_name};
  return layout;
}

const FactorLayout& zimage_factor_layout() {
  static const FactorLayout layout{kZImageFamily, 210, zimage_factor_targets, 16, 1.0, kBf16Only,
                                   kFp16,         kAlphaOverRank, zimage_factor_file_name};
  return layout;
}

// The pointer refers to one of the static rows and is not the caller's to free. Names are compared
// exactly, including letter case.
const FactorLayout* factor_layout_of(std::string_view family) {
  for (const FactorLayout* layout : {&krea2_factor_layout(), &flux2_klein_factor_layout(), &zimage_factor_layout()}) {
    if (layout->family == family) return layout;
  }
  return nullptr;
}

bool factors_match_layout(const FactorLayout& layout, const std::vector<FactorRecord>& factors) {
  // The two size tests make indexing targets by i sound below. The second also refuses a row whose
  // count disagrees with its own target list.
  if (factors.size() != layout.count) return false;
  const std::vector<FactorTarget> targets = layout.targets();
  if (targets.size() != layout.count) return false;
  for (std::size_t i = 0; i < factors.size(); ++i) {
    const FactorRecord& record = factors[i];
    const FactorTarget& target = targets[i];
    // Records are matched by position, so two correct records that have changed places both fail.
    // Alpha is compared exactly, with no tolerance.
    if (record.target != target.name || record.rank != layout.rank || !(record.alpha == layout.alpha) ||
        !is_one_of(record.source_dtype, layout.source_dtypes) || record.runtime_dtype != layout.runtime_dtype ||
        !is_one_of(record.normalization, layout.normalizations) ||
        !tensor_matches(record.a, layout.file_name(i, target, 'a'), target.a_shape) ||
        !tensor_matches(record.b, layout.file_name(i, target, 'b'), target.b_shape)) {
      return false;
    }
  }
  return true;
}

bool factors_match_krea2_abi(const std::vector<FactorRecord>& factors) {
  return factors_match_layout(krea2_factor_layout(), factors);
}

bool factors_match_flux2_klein_abi(const std::vector<FactorRecord>& factors) {
  return factors_match_layout(flux2_klein_factor_layout(), factors);
}

bool factors_match_zimage_abi(const std::vector<FactorRecord>& factors) {
  return factors_match_layout(zimage_factor_layout(), factors);
}

std::vector<FactorRecord> layout_factor_records(const FactorLayout& layout) {
  const std::vector<FactorTarget> targets = layout.targets();
  std::vector<FactorRecord> out;
  out.reserve(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const FactorTarget& t = targets[i];
    // front() needs each span to hold at least one entry, as the three rows here do. For Krea 2
    // this writes "BF16" and "zero-pad-rank".
    out.push_back({t.name,
                   layout.rank,
                   layout.alpha,
                   std::string(layout.source_dtypes.front()),
                   std::string(layout.runtime_dtype),
                   std::string(layout.normalizations.front()),
                   {std::string(kFactorFolder) + layout.file_name(i, t, 'a'), t.a_shape},
                   {std::string(kFactorFolder) + layout.file_name(i, t, 'b'), t.b_shape}});
  }
  return out;
}

}  // namespace qor::formats
