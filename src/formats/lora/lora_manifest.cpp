/*
 * Decides whether the content of a LoRA pack definition or a complete manifest obeys the format's
 * rules, touching neither disk nor signatures. Both entry points run validate_description, a
 * template that reads the shared members in place and stops at the first broken rule. The
 * inventory check then goes further for a manifest: it compares the file list with the licence and
 * factor paths those members declare, and sizes with shapes. It relies on validate_description
 * having passed first, because that is what makes factor paths unique and shapes bounded.
 */
#include "formats/lora/lora_manifest.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/hex.hpp"
#include "core/text.hpp"
#include "formats/archive/portable_path.hpp"
#include "formats/conversion/lora_factor_layout.hpp"
#include "formats/runtime/armored.hpp"

namespace qor::formats {
namespace {

constexpr std::array<std::string_view, 4> kReleaseChannels = {"stable", "development", "converted", "local-test"};
constexpr std::array<std::string_view, 3> kSourceDtypes = {"BF16", "FP16", "FP32"};
constexpr std::array<std::string_view, 3> kNormalizations = {"alpha-over-rank", "zero-pad-rank", "none"};
// is_factor_contract insists on this dtype before a shape is measured, so both callers in this
// file size tensors at 2 bytes per element. The source dtype is checked against its own list and
// does not affect the stored size.
constexpr std::string_view kRuntimeDtype = "FP16";
constexpr std::string_view kLicenseFile = "payload/LICENSE.txt";
constexpr std::string_view kFactorExtension = ".fp16";

constexpr std::size_t kMaxIdBytes = 64;
constexpr std::size_t kMaxContractIdBytes = 96;
constexpr std::size_t kMaxLabelBytes = 160;
constexpr std::size_t kMaxSourceNameBytes = 256;
constexpr std::size_t kMaxTriggerBytes = 256;
constexpr std::size_t kMaxTargetBytes = 512;
constexpr std::size_t kMaxCompatibleModels = 16;
constexpr std::size_t kMaxTriggers = 16;
constexpr std::size_t kMaxFactors = 4096;
constexpr std::uint64_t kMaxRankClass = 1024;
constexpr std::uint64_t kMaxShapeDimension = 262144;
constexpr double kMaxScale = 4.0;
constexpr std::uint64_t kMaxInstalledBytes = 8589934592ULL;  // 8 GiB
constexpr std::size_t kSha256HexDigits = 64;

template <std::size_t N>
bool is_one_of(std::string_view value, const std::array<std::string_view, N>& allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// Converted and local-test packages may come from a source that has no public address.
template <class D>
bool relaxes_source_urls(const D& d) {
  // Channel and redistribution must match as a pair: "converted" with "prohibited-local-use" gets
  // no relaxation and still needs both URLs.
  return (d.release_channel == "converted" && d.redistribution == "license-dependent") ||
         (d.release_channel == "local-test" && d.redistribution == "prohibited-local-use");
}

// Relaxing only admits an empty URL; one that is present must still be https.
bool is_source_url(std::string_view url, bool relaxed) { return is_https_url(url) || (relaxed && url.empty()); }

template <class D>
bool is_valid_identity(const D& d) {
  return (d.format_version == 1 || d.format_version == 2) && is_kebab_id(d.lora_id, kMaxIdBytes) &&
         is_version_text(d.lora_version) && is_bounded_text(d.display_name, kMaxLabelBytes) &&
         is_one_of(d.release_channel, kReleaseChannels) && is_bounded_text(d.redistribution, kMaxLabelBytes);
}

template <class D>
bool is_compatibility_shape(const D& d) {
  // Version 1 carries the single compatible_model and an empty list; version 2 carries no single
  // model and a list of 1 to 16. The fall-through can assume version 2 because is_valid_identity
  // has already refused other versions.
  if (d.format_version == 1) return d.compatible_model.has_value() && d.compatible_models.empty();
  return !d.compatible_model && !d.compatible_models.empty() && d.compatible_models.size() <= kMaxCompatibleModels;
}

// The id goes into seen_ids as part of the test, so a second model with the same id fails even if
// its contract or fingerprint differs. The set holds views into the records, which must outlive
// it.
bool is_compatible_model(const CompatibleModel& m, std::unordered_set<std::string_view>& seen_ids) {
  return is_kebab_id(m.id, kMaxIdBytes) && seen_ids.insert(m.id).second &&
         is_kebab_id(m.lora_contract_id, kMaxContractIdBytes) && is_lower_hex(m.graph_fingerprint, kSha256HexDigits);
}

template <class D>
bool are_compatible_models(const D& d) {
  std::unordered_set<std::string_view> seen_ids;
  if (d.compatible_model) return is_compatible_model(*d.compatible_model, seen_ids);
  return std::all_of(d.compatible_models.begin(), d.compatible_models.end(),
                     [&](const CompatibleModel& m) { return is_compatible_model(m, seen_ids); });
}

// Requires 0 <= minimum <= default <= maximum <= 4. For example 0, 1, 2 passes, while 0, 2.5, 2
// fails because the default lies above the maximum.
bool is_scale_range(const ScaleRange& s) {
  return std::isfinite(s.minimum) && std::isfinite(s.default_scale) && std::isfinite(s.maximum) && s.minimum >= 0.0 &&
         s.minimum <= s.default_scale && s.default_scale <= s.maximum && s.maximum <= kMaxScale;
}

// rank_class is a ceiling, not an exact value: with a class of 16, rank 8 passes and rank 32
// fails. The finite test on alpha matters because infinity would satisfy alpha > 0.
bool is_factor_contract(const FactorRecord& f, std::uint64_t rank_class) {
  return f.rank >= 1 && f.rank <= rank_class && std::isfinite(f.alpha) && f.alpha > 0.0 &&
         is_one_of(f.source_dtype, kSourceDtypes) && f.runtime_dtype == kRuntimeDtype &&
         is_one_of(f.normalization, kNormalizations);
}

Status check_factor_tensor(const FactorTensor& tensor, std::string_view dtype,
                           std::unordered_set<std::string_view>& seen_paths) {
  QOR_CHECK(check_portable_payload_path(tensor.path));
  if (!tensor.path.starts_with(kFactorFolder) || !tensor.path.ends_with(kFactorExtension) ||
      !seen_paths.insert(tensor.path).second) {
    return fail("factor paths must be unique payload/factors/*.fp16 entries");
  }
  // Only the shape and dtype verdict is used here; the byte count is compared later, in
  // check_lora_manifest_inventory, where file sizes are available.
  QOR_CHECK(check_factor_tensor_shape(tensor, dtype));
  return {};
}

// The rules on the sixteen members a pack definition and a manifest share, read in place.
template <class D>
Status validate_description(const D& d) {
  const bool relaxed = relaxes_source_urls(d);
  if (!is_valid_identity(d)) return fail("LoRA identity, version, channel, or redistribution is invalid");
  if (!is_compatibility_shape(d)) return fail("LoRA compatibility shape does not match its format version");
  if (!are_compatible_models(d)) return fail("compatible image-model contracts are invalid or duplicated");
  if (!is_kebab_id(d.runtime.id, kMaxContractIdBytes) || !is_version_text(d.runtime.version)) {
    return fail("runtime compatibility is invalid");
  }
  if (!is_bounded_text(d.source.name, kMaxSourceNameBytes) || !is_source_url(d.source.url, relaxed) ||
      !is_lower_hex(d.source.sha256, kSha256HexDigits) || d.source.bytes == 0) {
    return fail("exact upstream LoRA source metadata is required");
  }
  if (!is_bounded_text(d.license.name, kMaxLabelBytes) || !is_source_url(d.license.source_url, relaxed) ||
      d.license.file != kLicenseFile) {
    return fail("the exact LoRA license and source are required");
  }
  if (d.triggers.size() > kMaxTriggers) return fail("a LoRA may declare no more than 16 triggers");
  // This set and the two below borrow their text from d, so nothing in d may change while they are
  // in use.
  std::unordered_set<std::string_view> triggers;
  for (const std::string& trigger : d.triggers) {
    if (!is_bounded_text(trigger, kMaxTriggerBytes) || !triggers.insert(trigger).second) {
      return fail("LoRA triggers are invalid or duplicated");
    }
  }
  if (d.triggers.empty() && d.use_trigger_by_default) {
    return fail("Use Trigger cannot default on when no trigger is registered");
  }
  if (!is_scale_range(d.scale)) return fail("LoRA scale range is invalid");
  // Checked before the factor loop, which uses rank_class as the limit for every factor's rank.
  if (d.rank_class < 1 || d.rank_class > kMaxRankClass) return fail("LoRA rankClass is out of range");
  if (d.factors.empty() || d.factors.size() > kMaxFactors) return fail("LoRA factor count is out of range");
  std::unordered_set<std::string_view> targets;
  // One set serves both tensors of all factors, so a file cannot be shared between two factors or
  // between the a and b of one factor.
  std::unordered_set<std::string_view> tensor_paths;
  for (const FactorRecord& f : d.factors) {
    if (!is_bounded_text(f.target, kMaxTargetBytes) || !targets.insert(f.target).second) {
      return fail("LoRA factor targets are invalid or duplicated");
    }
    if (!is_factor_contract(f, d.rank_class)) return fail("LoRA factor contract is invalid for " + f.target);
    // The rank is the first dimension of a and the second of b. With rank 16, a may be 16 x 3072
    // and b 3072 x 16; swapping the dimensions of either one fails.
    if (f.rank != f.a.shape[0] || f.rank != f.b.shape[1]) return fail("LoRA rank shape is invalid for " + f.target);
    QOR_CHECK(check_factor_tensor(f.a, f.runtime_dtype, tensor_paths));
    QOR_CHECK(check_factor_tensor(f.b, f.runtime_dtype, tensor_paths));
  }
  return {};
}

}  // namespace

Result<std::uint64_t> check_factor_tensor_shape(const FactorTensor& tensor, std::string_view dtype) {
  std::uint64_t width = 0;
  if (dtype == "FP16" || dtype == "BF16") {
    width = 2;
  } else if (dtype == "FP32") {
    width = 4;
  } else {
    return fail("unsupported factor dtype " + std::string(dtype));
  }
  // Refusing zero means an accepted tensor has at least one element, and the upper bound keeps the
  // largest product at 4 x 262144 x 262144 = 2^38 bytes, far below the 64-bit limit.
  for (std::uint64_t n : tensor.shape) {
    if (n < 1 || n > kMaxShapeDimension) return fail("factor tensor shape is out of range");
  }
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(width, tensor.shape[0], &bytes) || __builtin_mul_overflow(bytes, tensor.shape[1], &bytes)) {
    return fail("factor tensor byte count overflow");
  }
  return bytes;
}

// A pack definition is judged on its shared members alone; no file sizes or byte total are
// compared on this path.
Status validate_lora_manifest(const PackDefinition& pack) { return validate_description(pack); }

Status check_lora_manifest_inventory(const lora_bundle::Manifest& m, const Ed25519PublicKey& publisher_key) {
  if (m.format != "qorlora" || (m.format_version != 1 && m.format_version != 2)) {
    return fail("unsupported qorlora format/version");
  }
  // The manifest must name the very key passed in, so a manifest claiming one publisher cannot be
  // accepted under another publisher's key.
  if (m.publisher_key_id != publisher_key_id(publisher_key)) {
    return fail("publisherKeyId does not match the signing key");
  }
  QOR_CHECK(validate_description(m));

  // Built after validate_description, so the paths are distinct and the set holds the licence plus
  // two files per factor: 3 factors give 7 entries.
  std::unordered_set<std::string_view> expected = {m.license.file};
  for (const FactorRecord& f : m.factors) {
    expected.insert(f.a.path);
    expected.insert(f.b.path);
  }
  std::unordered_map<std::string_view, std::uint64_t> sizes;
  // Owns its strings because the lowercase forms are temporaries. It catches pairs such as
  // payload/factors/A.fp16 and payload/factors/a.fp16, which the exact comparisons accept as
  // different but which would be one file on a case-insensitive disk.
  std::unordered_set<std::string> folded;
  std::uint64_t total = 0;
  for (const lora_bundle::FileRecord& file : m.files) {
    const std::string& path = file.path;
    QOR_CHECK(check_portable_payload_path(path));
    if (!expected.contains(path)) return fail("unexpected LoRA payload file " + path);
    if (!sizes.emplace(path, file.size).second || !folded.insert(ascii_lowercase(path)).second) {
      return fail("duplicate or case-colliding LoRA path " + path);
    }
    if (!is_lower_hex(file.sha256, kSha256HexDigits)) return fail("invalid SHA-256 for " + path);
    // The sum is checked as it grows, since sizes come straight from the manifest and a wrapped
    // total could otherwise pass the limit below.
    if (__builtin_add_overflow(total, file.size, &total)) return fail("installed LoRA byte count overflow");
  }
  // Every listed path is expected and listed once, so equal counts mean equal sets.
  if (sizes.size() != expected.size()) return fail("LoRA manifest is missing a license or factor payload");
  for (const FactorRecord& f : m.factors) {
    for (const FactorTensor* tensor : {&f.a, &f.b}) {
      // A 16 x 3072 FP16 tensor must be listed at exactly 2 x 16 x 3072 = 98304 bytes. The at()
      // lookup below cannot miss, because the count comparison above has shown that every expected
      // path is listed.
      QOR_TRY(std::uint64_t bytes, check_factor_tensor_shape(*tensor, f.runtime_dtype));
      if (sizes.at(tensor->path) != bytes) return fail("factor byte count does not match shape: " + tensor->path);
    }
  }
  // The licence has no shape to compare with, so its size is constrained here only through the
  // total.
  if (total > kMaxInstalledBytes || total != m.installed_bytes) {
    return fail("installedBytes does not match the bounded LoRA inventory");
  }
  return {};
}

}  // namespace qor::formats
