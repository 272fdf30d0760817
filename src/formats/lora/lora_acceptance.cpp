/*
 * Writes the record of an accepted licence and later checks such a record against a manifest. Both
 * directions take their values from the manifest, so a record written for one package fails for
 * another whose id, version, publisher key or licence texts differ. The small predicates treat a
 * missing member and one of the wrong type alike, as no match.
 */
#include "formats/lora/lora_acceptance.hpp"

#include "core/json_reader.hpp"
#include "core/json_value.hpp"
#include "core/json_writer.hpp"

namespace qor::formats {
namespace {

constexpr std::string_view kAcceptanceMismatch = "LoRA license acceptance does not match the signed package";

bool is_text(const json::Object& object, std::string_view key, std::string_view expected) {
  const json::Value* value = object.find(key);
  const std::string* text = value ? value->if_string() : nullptr;
  // The comparison is exact, with no trimming or case folding.
  return text && *text == expected;
}

// A float 1.0 is not the integer 1.
bool is_schema_one(const json::Object& object) {
  const json::Value* value = object.find("schemaVersion");
  const std::uint64_t* n = value ? value->if_unsigned() : nullptr;
  return n && *n == 1;
}

bool is_license(const json::Value* value, const lora_bundle::LicenseRecord& license) {
  const json::Object* object = value ? value->if_object() : nullptr;
  // The reader refuses repeated keys, so three matching members are the whole object.
  return object && object->size() == 3 && is_text(*object, "name", license.name) &&
         is_text(*object, "sourceUrl", license.source_url) && is_text(*object, "file", license.file);
}

}  // namespace

std::string lora_license_acceptance_text(const lora_bundle::Manifest& manifest, std::uint64_t accepted_at_unix) {
  json::Object record;
  record.push_back("acceptedAtUnix", accepted_at_unix);
  record.push_back("license", manifest.license.to_json_value());
  record.push_back("loraId", manifest.lora_id);
  record.push_back("loraVersion", manifest.lora_version);
  record.push_back("publisherKeyId", manifest.publisher_key_id);
  record.push_back("schemaVersion", 1);
  // The sorted order comes from the writer, so the order of the calls above does not affect the
  // text.
  return json::to_pretty(json::Value(std::move(record)), json::KeyOrder::sorted);
}

Status check_lora_license_acceptance(std::string_view bytes, const lora_bundle::Manifest& manifest) {
  auto parsed = json::parse(bytes);
  if (!parsed) return fail("invalid LoRA license acceptance: " + parsed.error().message);
  const json::Object* record = parsed->if_object();
  // The null test must stay first, since the tests after it dereference record. All mismatches
  // share one text, which does not tell which member differed.
  if (!record || !is_schema_one(*record) || !is_text(*record, "loraId", manifest.lora_id) ||
      !is_text(*record, "loraVersion", manifest.lora_version) ||
      !is_text(*record, "publisherKeyId", manifest.publisher_key_id) ||
      !is_license(record->find("license"), manifest.license)) {
    return fail(std::string(kAcceptanceMismatch));
  }
  return {};
}

}  // namespace qor::formats
