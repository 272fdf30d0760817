// The header half of the safetensors inspection: the JSON text and what it declares.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/json_reader.hpp"
#include "core/text.hpp"
#include "formats/conversion/lora_safetensors.hpp"
#include "formats/conversion/lora_source_family.hpp"
#include "formats/conversion/lora_source_metadata.hpp"

namespace qor::formats {
namespace {

// Bounds the nesting the JSON reader accepts; a deeper header is reported as invalid JSON.
constexpr std::size_t kHeaderDepth = 128;
// The limit is compared with every member, the metadata one included, so a header with metadata
// can declare at most 8192 tensors.
constexpr std::size_t kMaxMembers = 8193;
constexpr std::size_t kMaxTensorNameBytes = 1024;
// Applies to each dimension. A factor has two and the widest dtype takes 4 bytes, so the largest
// accepted byte count is 4 * 2^18 * 2^18 = 2^38.
constexpr std::uint64_t kMaxDimension = 262144;
constexpr std::string_view kAlphaSuffix = ".alpha";

constexpr std::string_view kNotJson = "The selected safetensors header is not valid JSON.";
constexpr std::string_view kNotObject = "The selected safetensors header must be an object.";
constexpr std::string_view kInventory = "The selected safetensors tensor inventory is out of range.";
constexpr std::string_view kBadName = "The selected safetensors contains an invalid tensor name.";
constexpr std::string_view kBadRecord = "The selected safetensors tensor record is invalid.";
constexpr std::string_view kBadDtype = "The selected LoRA contains an unsupported factor dtype.";
constexpr std::string_view kBadShape = "The selected LoRA contains an invalid factor shape.";
constexpr std::string_view kBadAlpha = "The selected LoRA contains an invalid alpha tensor.";
constexpr std::string_view kNotMatrix = "The selected LoRA contains a non-matrix factor.";
constexpr std::string_view kBadOffsets = "The selected safetensors offsets are invalid.";
constexpr std::string_view kOverflow = "The selected safetensors tensor byte count overflowed.";
constexpr std::string_view kOffsetsMismatch = "The selected safetensors tensor offsets do not match its shape.";
constexpr std::string_view kOverlap = "The selected safetensors tensor ranges overlap.";
constexpr std::string_view kLoneAlpha = "The selected LoRA contains an alpha tensor without a factor pair.";

// Two spellings of each side are known. They reduce to the same base name, so "x.lora_A.weight"
// and "x.lora_up.weight" together complete the target "x".
struct Suffix {
  std::string_view text;
  bool down;  // a down factor takes its rank from the first dimension, an up factor from the second
};
constexpr Suffix kFactorSuffixes[] = {
    {".lora_down.weight", true}, {".lora_A.weight", true}, {".lora_up.weight", false}, {".lora_B.weight", false}};

// Half-open byte range, counted from the start of the tensor data and not of the file. Ordering by
// start, then end, is what the overlap check relies on.
struct Range {
  std::uint64_t start;
  std::uint64_t end;
  bool operator<(const Range& o) const { return start != o.start ? start < o.start : end < o.end; }
};

// Which sides of one base name were seen; the pair is complete when both are set.
struct TargetFlags {
  bool down = false;
  bool up = false;
};

// What the walk over the tensors gathers.
struct Tensors {
  // Holds alphas as well as factors, since neither may share bytes with another tensor.
  std::vector<Range> ranges;
  // The transparent comparison lets a string_view be looked up without building a string; a key is
  // allocated when a new base name is inserted.
  std::map<std::string, TargetFlags, std::less<>> targets;
  // Views into the member names of the parsed header, so the parsed value must outlive this
  // struct.
  std::vector<std::string_view> alpha_bases;
  std::set<std::string, std::less<>> dtypes;
  std::set<std::uint64_t> ranks;
  // Counts each tensor that is not an alpha, even one whose name has no known suffix and so adds
  // no target or rank.
  std::uint64_t factors = 0;
};

// ".alpha" alone is an alpha tensor too, one without a base name.
bool is_alpha_name(std::string_view name) { return name.size() > 5 && name.ends_with(kAlphaSuffix); }

// Takes null for a missing "shape" and refuses it like a wrong type. An empty array is accepted
// and gives an empty shape, which an alpha may have; the number of dimensions is left to the
// caller. A zero dimension is refused.
Result<std::vector<std::uint64_t>> read_shape(const json::Value* value) {
  const json::Array* dims = value ? value->if_array() : nullptr;
  if (!dims) return fail(kBadShape);
  std::vector<std::uint64_t> shape;
  shape.reserve(dims->size());
  for (const json::Value& d : *dims) {
    const std::uint64_t* n = d.if_unsigned();
    if (!n || *n < 1 || *n > kMaxDimension) return fail(kBadShape);
    shape.push_back(*n);
  }
  return shape;
}

// Checks only that there are two unsigned numbers. Their order, their bounds and their fit to the
// shape are judged in visit_tensor, which knows the data length and the byte count.
Result<Range> read_offsets(const json::Value* value) {
  const json::Array* pair = value ? value->if_array() : nullptr;
  if (!pair || pair->size() != 2) return fail(kBadOffsets);
  const std::uint64_t* start = (*pair)[0].if_unsigned();
  const std::uint64_t* end = (*pair)[1].if_unsigned();
  if (!start || !end) return fail(kBadOffsets);
  return Range{*start, *end};
}

// Checks one tensor completely before recording it, so a refused tensor leaves nothing in out. For
// example, an F16 factor of shape [16, 64] needs 2 * 16 * 64 = 2048 bytes, and offsets [0, 2048]
// fit if the data is at least that long.
Status visit_tensor(std::string_view name, const json::Value& value, std::uint64_t data_length, Tensors& out) {
  if (name.empty() || name.size() > kMaxTensorNameBytes || contains_control_char(name)) return fail(kBadName);
  if (!value.is_object()) return fail(kBadRecord);
  const json::Value* dtype_value = value.find("dtype");
  const std::string* dtype = dtype_value ? dtype_value->if_string() : nullptr;
  const std::uint64_t width = dtype ? lora_tensor_dtype_width(*dtype) : 0;
  if (width == 0) return fail(kBadDtype);
  QOR_TRY(const std::vector<std::uint64_t> shape, read_shape(value.find("shape")));
  const bool alpha = is_alpha_name(name);
  if (alpha) {
    // Its shape is [] or [1].
    if (name.size() == kAlphaSuffix.size() || shape.size() > 1 || (shape.size() == 1 && shape[0] != 1)) {
      return fail(kBadAlpha);
    }
  } else if (shape.size() != 2) {
    return fail(kNotMatrix);
  }
  QOR_TRY(const Range range, read_offsets(value.find("data_offsets")));
  // Starting from the width makes an alpha of shape [] come out as one element: 2 bytes for F16, 4
  // for F32.
  std::uint64_t bytes = width;
  for (std::uint64_t d : shape) {
    if (__builtin_mul_overflow(bytes, d, &bytes)) return fail(kOverflow);
  }
  // The order matters: start < end is established first, so the subtraction cannot wrap. It also
  // rules out empty ranges.
  if (!(range.start < range.end && range.end <= data_length && range.end - range.start == bytes)) {
    return fail(kOffsetsMismatch);
  }
  out.ranges.push_back(range);
  // An alpha ends here, so its dtype and shape do not show up in the reported dtypes and ranks.
  if (alpha) {
    out.alpha_bases.push_back(name.substr(0, name.size() - kAlphaSuffix.size()));
    return {};
  }
  if (!out.dtypes.contains(*dtype)) out.dtypes.insert(*dtype);
  ++out.factors;
  for (const Suffix& suffix : kFactorSuffixes) {
    if (!name.ends_with(suffix.text)) continue;
    const std::string_view base = name.substr(0, name.size() - suffix.text.size());
    auto target = out.targets.find(base);
    if (target == out.targets.end()) target = out.targets.emplace(std::string(base), TargetFlags{}).first;
    (suffix.down ? target->second.down : target->second.up) = true;
    // Down factors of shape [16, 64] and up factors of shape [128, 16] both give rank 16. A pair
    // whose sides disagree leaves two ranks in the set.
    out.ranks.insert(suffix.down ? shape[0] : shape[1]);
    break;
  }
  return {};
}

}  // namespace

std::uint64_t lora_tensor_dtype_width(std::string_view dtype) {
  if (dtype == "F16" || dtype == "BF16") return 2;
  if (dtype == "F32") return 4;
  return 0;
}

// Parses the text, checks each tensor by itself, then checks what needs all of them: overlaps and
// alphas without a target. Metadata and family detection come last, on tensors that have passed.
// The first failure ends the inspection.
Result<SafetensorsInspection> inspect_safetensors_header(std::string_view header, std::uint64_t data_length) {
  json::ParseOptions options;
  options.max_depth = kHeaderDepth;
  // A member named twice is refused by the reader, which makes the header invalid JSON.
  options.duplicates = json::DuplicateKeys::refuse;
  auto parsed = json::parse(header, options);
  if (!parsed) return fail(kNotJson);
  const json::Object* members = parsed->if_object();
  if (!members) return fail(kNotObject);
  if (members->empty() || members->size() > kMaxMembers) return fail(kInventory);

  // Pointers are sorted rather than the members. Visiting in name order makes the error reported
  // for a header with several bad tensors independent of the order they were written in.
  std::vector<const json::Member*> sorted;
  sorted.reserve(members->size());
  for (const json::Member& m : *members) sorted.push_back(&m);
  std::sort(sorted.begin(), sorted.end(), [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  Tensors tensors;
  tensors.ranges.reserve(sorted.size());
  for (const json::Member* m : sorted) {
    if (m->key == kMetadataMember) continue;
    QOR_CHECK(visit_tensor(m->key, m->value, data_length, tensors));
  }
  std::sort(tensors.ranges.begin(), tensors.ranges.end());
  // With the ranges sorted and none empty, comparing neighbours is enough to find any overlap.
  // Ranges that touch pass: [0, 8) and [8, 16) are fine, while [0, 8) and [4, 12) are refused.
  for (std::size_t i = 1; i < tensors.ranges.size(); ++i) {
    if (tensors.ranges[i].start < tensors.ranges[i - 1].end) return fail(kOverlap);
  }
  // The file name, size, hash and header length keep their defaults here; inspect_safetensors_lora
  // fills them in afterwards.
  SafetensorsInspection out;
  out.tensor_count = tensors.factors;
  out.alpha_count = tensors.alpha_bases.size();
  out.source_tensor_count = out.tensor_count + out.alpha_count;
  out.target_count = tensors.targets.size();
  for (const auto& [base, flags] : tensors.targets) out.complete_pairs += flags.down && flags.up ? 1 : 0;
  out.incomplete_pairs = out.target_count - out.complete_pairs;
  // This has to wait for the whole walk, because "x.alpha" sorts before "x.lora_down.weight" and
  // its target does not exist yet when the alpha is visited. One factor of either side is enough
  // to satisfy it.
  for (std::string_view base : tensors.alpha_bases) {
    if (!tensors.targets.contains(base)) return fail(kLoneAlpha);
  }
  // The sets are already distinct and ascending, the order the record promises.
  out.ranks.assign(tensors.ranks.begin(), tensors.ranks.end());
  out.dtypes.assign(tensors.dtypes.begin(), tensors.dtypes.end());

  const json::Value* raw = members->find(kMetadataMember);
  SourceMetadata metadata = read_source_metadata(raw);
  out.metadata = std::move(metadata.metadata);
  out.metadata_name = std::move(metadata.name);
  out.metadata_version = std::move(metadata.version);
  out.metadata_base_model = std::move(metadata.base_model);
  out.metadata_author = std::move(metadata.author);
  out.metadata_source_url = std::move(metadata.source_url);
  out.metadata_license_name = std::move(metadata.license_name);
  out.metadata_license_url = std::move(metadata.license_url);
  out.candidate_triggers = std::move(metadata.candidate_triggers);
  out.trigger_source = std::move(metadata.trigger_source);

  // Stands in for metadata that is absent or not an object, so the family check always has an
  // object to refer to. It is static because it never changes.
  static const json::Object kNoMetadata;
  const json::Object* raw_object = raw ? raw->if_object() : nullptr;
  // The rank is passed only when there is exactly one; with none or several it is 0, which the
  // Krea 2 rule refuses.
  const SourceTensorCounts counts{out.tensor_count, out.target_count, out.complete_pairs, out.ranks.size(),
                                  out.ranks.size() == 1 ? out.ranks.front() : 0};
  // Gets the raw metadata, not the sanitized copy in out.metadata, which keeps few members and
  // could have lost the architecture tag.
  const CandidateFamily family = detect_converter_family(*members, raw_object ? *raw_object : kNoMetadata, counts);
  out.candidate_compatible = !family.family.empty();
  out.candidate_family = std::string(family.family);
  out.candidate_factor_count = family.factor_count;
  return out;
}

// The calls below are written in ascending name order by hand. A new member belongs at its sorted
// place, with the reserved count of 25 raised to match.
json::Value SafetensorsInspection::to_json_value() const {
  json::Array rank_values;
  for (std::uint64_t r : ranks) rank_values.emplace_back(r);
  json::Array dtype_values(dtypes.begin(), dtypes.end());
  json::Array trigger_values(candidate_triggers.begin(), candidate_triggers.end());
  json::Object o;
  o.reserve(25);
  o.push_back("alphaCount", alpha_count);
  o.push_back("bytes", bytes);
  o.push_back("candidateCompatible", candidate_compatible);
  o.push_back("candidateFactorCount", candidate_factor_count);
  o.push_back("candidateFamily", candidate_family);
  o.push_back("candidateTriggers", std::move(trigger_values));
  o.push_back("completePairs", complete_pairs);
  o.push_back("dtypes", std::move(dtype_values));
  o.push_back("headerBytes", header_bytes);
  o.push_back("incompletePairs", incomplete_pairs);
  o.push_back("metadata", metadata);
  o.push_back("metadataAuthor", metadata_author);
  o.push_back("metadataBaseModel", metadata_base_model);
  o.push_back("metadataLicenseName", metadata_license_name);
  o.push_back("metadataLicenseUrl", metadata_license_url);
  o.push_back("metadataName", metadata_name);
  o.push_back("metadataSourceUrl", metadata_source_url);
  o.push_back("metadataVersion", metadata_version);
  o.push_back("name", name);
  o.push_back("ranks", std::move(rank_values));
  o.push_back("sha256", sha256);
  o.push_back("sourceTensorCount", source_tensor_count);
  o.push_back("targetCount", target_count);
  o.push_back("tensorCount", tensor_count);
  o.push_back("triggerSource", trigger_source);
  return o;
}

}  // namespace qor::formats
