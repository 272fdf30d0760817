#pragma once
// The fixed factor layouts of the three converter families: the ordered targets a converted LoRA
// adapts, the shapes of each target's two factors, rank, alpha, data types, normalization and the
// factor file names inside a package. A family's exact layout check serves the source inspection,
// the conversion's verification and the library's compatibility rules alike. Pure: nothing here
// fails, holds state or touches files.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/records/package_records.hpp"

namespace qor::formats {

// One target of a family: the layer it adapts and the shapes of its down ("a", [rank, input
// width]) and up ("b", [output width, rank]) factors.
struct FactorTarget {
  std::string name;
  std::array<std::uint64_t, 2> a_shape{};
  std::array<std::uint64_t, 2> b_shape{};
  bool operator==(const FactorTarget&) const = default;
};

// The candidate family names, as source inspections and conversion targets give them.
inline constexpr std::string_view kKrea2Family = "krea2";
inline constexpr std::string_view kFlux2KleinFamily = "flux2-klein-9b";
inline constexpr std::string_view kZImageFamily = "zimage-turbo-512";

// Where a package keeps its factor files.
inline constexpr std::string_view kFactorFolder = "payload/factors/";

// Built afresh on each call, in the family's order (a target's position is its index).
std::vector<FactorTarget> krea2_factor_targets();   // 256 targets, rank 32
std::vector<FactorTarget> flux2_factor_targets();   // 144 targets, rank 16
std::vector<FactorTarget> zimage_factor_targets();  // 210 targets, rank 16

// The index in decimal with at least four digits, "-", the side ('a' or 'b'), ".fp16":
// 0 and 'a' give "0000-a.fp16".
std::string indexed_factor_file_name(std::size_t index, char side);

// The index with at least four digits, "-layer-", the layer (index / 7) with at least two, "-",
// the target name without its "layers.<layer>." (when it begins so) with every "." turned into
// "-", then "-", the side and ".fp16": 0 gives "0000-layer-00-attention-to_q-a.fp16".
std::string zimage_factor_file_name(std::size_t index, const FactorTarget& target, char side);

// One family's exact layout: every column of its row.
struct FactorLayout {
  std::string_view family;
  std::size_t count = 0;
  std::vector<FactorTarget> (*targets)() = nullptr;
  std::uint64_t rank = 0;
  double alpha = 0.0;
  std::span<const std::string_view> source_dtypes;
  std::string_view runtime_dtype;
  std::span<const std::string_view> normalizations;
  std::string (*file_name)(std::size_t index, const FactorTarget& target, char side) = nullptr;
};

const FactorLayout& krea2_factor_layout();
const FactorLayout& flux2_klein_factor_layout();
const FactorLayout& zimage_factor_layout();

// The layout of a candidate family name, or nullptr for any other text.
const FactorLayout* factor_layout_of(std::string_view family);

// Whether the records are exactly the layout: as many as it has, and record i holds target i's
// name, the rank and alpha (NaN never matches), dtypes and normalization among the allowed ones,
// the paths "payload/factors/" and the layout's file names of index i, and target i's shapes.
bool factors_match_layout(const FactorLayout& layout, const std::vector<FactorRecord>& factors);
bool factors_match_krea2_abi(const std::vector<FactorRecord>& factors);
bool factors_match_flux2_klein_abi(const std::vector<FactorRecord>& factors);
bool factors_match_zimage_abi(const std::vector<FactorRecord>& factors);

// The records a converter writes for the layout, with its first allowed source dtype and
// normalization; they match the layout.
std::vector<FactorRecord> layout_factor_records(const FactorLayout& layout);

}  // namespace qor::formats
