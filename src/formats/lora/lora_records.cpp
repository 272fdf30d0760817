/*
 * Binds the LoRA records to their JSON form. For each record a RecordShape specialization lists
 * key, member and presence rule, and the macros further down turn these lists into the records'
 * member functions. The parse functions go through json_record() and the encode functions through
 * records::pretty_text, so reading and writing follow the same list.
 */
#include "formats/lora/lora_records.hpp"

#include <tuple>
#include <utility>

#include "formats/records/record_fields.hpp"

namespace qor::formats {
namespace records {

// The members a LoRA manifest and a pack definition share, from `loraId` to `factors`.
template <class T>
constexpr auto lora_description_fields() {
  // The member pointers are taken from T, so a type used here must have all of these members under
  // these names or the build fails. A member added here reaches both records, but build_manifest
  // in the LoRA writer copies member by member and must copy it too, or packed manifests carry its
  // default value.
  return std::tuple{field("loraId", &T::lora_id),
                    field("loraVersion", &T::lora_version),
                    field("displayName", &T::display_name),
                    field("releaseChannel", &T::release_channel),
                    field("redistribution", &T::redistribution),
                    field("compatibleModel", &T::compatible_model, Presence::optional),
                    field("compatibleModels", &T::compatible_models, Presence::omit_empty),
                    field("runtime", &T::runtime),
                    field("source", &T::source),
                    field("license", &T::license),
                    field("triggers", &T::triggers),
                    field("useTriggerByDefault", &T::use_trigger_by_default),
                    field("scale", &T::scale),
                    field("rankClass", &T::rank_class),
                    field("factors", &T::factors)};
}

template <>
struct RecordShape<lora_bundle::Manifest> {
  using T = lora_bundle::Manifest;
  static constexpr std::string_view name = "Manifest";
  static constexpr auto unknown = json::UnknownMembers::refuse;
  static constexpr auto fields() {
    // The order of this tuple is the order of the encoded text, and that text is what a publisher
    // signs. Moving or renaming a key therefore changes the signed bytes for otherwise equal
    // manifests.
    return std::tuple_cat(std::tuple{field("format", &T::format), field("formatVersion", &T::format_version)},
                          lora_description_fields<T>(),
                          std::tuple{field("installedBytes", &T::installed_bytes), field("files", &T::files),
                                     field("publisherKeyId", &T::publisher_key_id)});
  }
};

template <>
struct RecordShape<PackDefinition> {
  using T = PackDefinition;
  static constexpr std::string_view name = "PackDefinition";
  // The manifest's computed keys are not in this list, so a pack definition that carries "files"
  // or "publisherKeyId" is refused rather than having them ignored.
  static constexpr auto unknown = json::UnknownMembers::refuse;
  static constexpr auto fields() {
    return std::tuple_cat(std::tuple{field("formatVersion", &T::format_version, Presence::defaulted)},
                          lora_description_fields<T>());
  }
};

template <>
struct RecordShape<lora_bundle::InstallReceipt> {
  using T = lora_bundle::InstallReceipt;
  static constexpr std::string_view name = "InstallReceipt";
  static constexpr auto unknown = json::UnknownMembers::refuse;
  static constexpr auto fields() {
    // The readable manifest and the base64 signedManifest are read as two unrelated members;
    // nothing here compares them, so a parsed receipt proves nothing until it has been verified.
    return std::tuple{field("schemaVersion", &T::schema_version),
                      field("packageFileName", &T::package_file_name, Presence::optional),
                      field("manifest", &T::manifest),
                      field("signedManifest", &T::signed_manifest),
                      field("signature", &T::signature),
                      field("publicKey", &T::public_key)};
  }
};

template <>
struct RecordShape<LoraConversionRequest> {
  using T = LoraConversionRequest;
  static constexpr std::string_view name = "LoraConversionRequest";
  static constexpr auto unknown = json::UnknownMembers::refuse;
  static constexpr auto fields() {
    // The array form carries no keys, so a value's place in this tuple is what ties it to its
    // member: the first is sourceToken, the last useTriggerByDefault. Reordering would break
    // callers that send arrays.
    return std::tuple{field("sourceToken", &T::source_token),
                      field("modelIds", &T::model_ids),
                      field("loraId", &T::lora_id),
                      field("loraVersion", &T::lora_version),
                      field("displayName", &T::display_name),
                      field("triggers", &T::triggers),
                      field("useTriggerByDefault", &T::use_trigger_by_default)};
  }
};

}  // namespace records

namespace lora_bundle {

// Kept below the RecordShape specializations, since C++ requires a specialization to be declared
// before the first use that would instantiate it.
QOR_PACKAGE_RECORD(Manifest)
QOR_PACKAGE_RECORD_READER(InstallReceipt)
QOR_PACKAGE_RECORD_WRITER(InstallReceipt)

Result<Manifest> parse_lora_manifest_json(std::string_view bytes) { return Manifest::json_record().parse(bytes); }

std::string encode_lora_manifest(const Manifest& manifest) { return records::pretty_text(manifest); }

Result<InstallReceipt> parse_lora_install_receipt(std::string_view bytes) {
  return InstallReceipt::json_record().parse(bytes);
}

std::string encode_lora_install_receipt(const InstallReceipt& receipt) { return records::pretty_text(receipt); }

}  // namespace lora_bundle

QOR_PACKAGE_RECORD_READER(PackDefinition)
QOR_PACKAGE_RECORD_WRITER(PackDefinition)

Result<PackDefinition> parse_pack_definition(std::string_view bytes) {
  return PackDefinition::json_record().parse(bytes);
}

std::string encode_pack_definition(const PackDefinition& pack) { return records::pretty_text(pack); }
QOR_PACKAGE_RECORD_READER(LoraConversionRequest)

}  // namespace qor::formats
