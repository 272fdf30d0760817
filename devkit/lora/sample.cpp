/*
 * Writes a family's sample LoRA source folder from its factor layout. write_lora_sample fills a
 * pack definition, with declare_interface adding the runtime, scale and models, then creates the
 * folders and has write_zero_factor_files make the factor files. The byte total that comes back
 * goes into the definition's source entry, so the factors have to be written before the definition
 * can be completed, validated and encoded.
 */
#include "lora/sample.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "core/sha256.hpp"
#include "formats/conversion/lora_factor_layout.hpp"
#include "formats/conversion/lora_graphs.hpp"
#include "formats/lora/lora_manifest.hpp"
#include "formats/lora/lora_records.hpp"
#include "lora/safetensors_writer.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/text_file.hpp"

namespace qor::devkit {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFactorPrefix = "payload/factors/";
constexpr std::string_view kLicense =
    "Development sample LoRA. Its factors are zeros; it exists to exercise packaging, installation and "
    "verification, and grants nothing beyond that.\n";

// The fingerprint is looked up by model id at run time and not stored here, so the sample follows
// the graphs this build expects.
formats::CompatibleModel declared(std::string_view model_id, std::string_view contract_id) {
  return {std::string(model_id), std::string(contract_id),
          std::string(formats::expected_graph_fingerprint(model_id).value_or(""))};
}

// What a LoRA of the family declares: the runtime, strength range and models of its supported
// interface.
void declare_interface(const formats::FactorLayout& layout, formats::PackDefinition& pack) {
  if (layout.family == formats::kZImageFamily) {
    pack.runtime = {std::string(formats::kZImageRuntimeId), "2"};
    pack.scale = {1.0, 0.0, 1.0};
    pack.compatible_models = {declared(formats::kZImageModelId, formats::kZImageContractId)};
  } else if (layout.family == formats::kFlux2KleinFamily) {
    pack.runtime = {std::string(formats::kFlux2RuntimeId), "3"};
    pack.scale = {1.0, 1.0, 1.0};
    pack.compatible_models = {declared(formats::kFlux2KleinModelId, formats::kFlux2KleinContractId)};
  } else {
    pack.runtime = {std::string(formats::kKrea2RuntimeId), "3"};
    pack.scale = {1.0, 1.0, 1.0};
    // Every roster model gets its own entry and fingerprint under one shared contract id, whereas
    // the two families above declare a single model each.
    for (std::string_view id : formats::kKrea2Roster) {
      pack.compatible_models.push_back(declared(id, formats::kKrea2ContractId));
    }
  }
}

Status os_failure(const Error& e, const fs::path& path) {
  return fail(path.string() + ": " + e.message);
}

}  // namespace

// Each record yields two files, one for a and one for b, and the first failure ends the run. The
// total is the sum of the files' full lengths, not of the disk space they occupy.
Result<std::uint64_t> write_zero_factor_files(int dir, const std::vector<formats::FactorRecord>& factors) {
  std::uint64_t total = 0;
  for (const formats::FactorRecord& factor : factors) {
    for (const formats::FactorTensor* tensor : {&factor.a, &factor.b}) {
      // The shape check also supplies the byte count, so a tensor with a refused shape stops the
      // run before its file is created.
      QOR_TRY(const std::uint64_t bytes, formats::check_factor_tensor_shape(*tensor, factor.runtime_dtype));
      const std::string_view path = tensor->path;
      // The name has to be relative to the open folder dir, so "payload/factors/x.bin" becomes
      // "x.bin". A path without that prefix is used unchanged.
      const std::string name(path.starts_with(kFactorPrefix) ? path.substr(kFactorPrefix.size()) : path);
      QOR_CHECK(write_zero_extended_at(dir, name, "", bytes));
      total += bytes;
    }
  }
  return total;
}

Status write_lora_sample(std::string_view family, const fs::path& dir) {
  // The lookup comes before any folder is made, so an unknown family leaves the disk untouched.
  const formats::FactorLayout* layout = formats::factor_layout_of(family);
  if (!layout) return fail("unknown converter family " + std::string(family));

  formats::PackDefinition pack;
  pack.format_version = 2;
  pack.lora_id = "sample-" + std::string(family);
  pack.lora_version = "1.0.0";
  pack.display_name = "Sample " + std::string(family);
  // A local-test package may come from a source without a public address.
  pack.release_channel = "local-test";
  pack.redistribution = "prohibited-local-use";
  pack.license = {"Development sample licence", "", "payload/LICENSE.txt"};
  pack.rank_class = layout->rank;
  // The same records go into the definition and drive the files written below, which keeps the
  // declared paths and shapes in step with what is in the folder.
  pack.factors = formats::layout_factor_records(*layout);
  declare_interface(*layout, pack);

  auto parent = platform::open_parent_creating(dir);
  if (!parent) return os_failure(parent.error(), dir);
  auto root = platform::make_dir_at(parent->fd.get(), parent->name, 0755);
  if (!root) return os_failure(root.error(), dir);
  auto factors = platform::make_dirs(root->get(), "source/factors", 0755);
  if (!factors) return os_failure(factors.error(), dir / "source/factors");
  QOR_TRY(const std::uint64_t total, write_zero_factor_files(factors->get(), pack.factors));
  // The source a converter would have read: named for the family, as large as its factors.
  pack.source = {"sample-" + std::string(family) + ".safetensors", "",
                 digest_to_hex(sha256_bytes("sample " + std::string(family))), total};
  // This can run only now that source holds the factor total. A definition that fails validation
  // returns here, before the licence and the definition file are written.
  QOR_CHECK(formats::validate_lora_manifest(pack));
  if (auto written = platform::write_text_file(dir / "LICENSE.txt", kLicense); !written) {
    return os_failure(written.error(), dir / "LICENSE.txt");
  }
  if (auto written = platform::write_text_file(dir / "pack-definition.json", formats::encode_pack_definition(pack));
      !written) {
    return os_failure(written.error(), dir / "pack-definition.json");
  }
  return {};
}

}  // namespace qor::devkit
