/*
 * Maps the package structs to JSON through one field table each, pairing a key with a member. The
 * macros at the end name the structs whose declared methods rest on these tables, and parsing and
 * pretty printing go through those methods. The tables must come before the macros, because a
 * template specialization has to be declared before its first use.
 */
#include "formats/model/model_records.hpp"

#include <utility>

#include "formats/records/record_fields.hpp"

namespace qor::formats {
namespace records {

template <>
struct RecordShape<model_bundle::Platform> {
  using T = model_bundle::Platform;
  static constexpr std::string_view name = "Platform";
  static constexpr auto unknown = json::UnknownMembers::skip;
  static constexpr auto fields() {
    // "qnnRuntime" may be missing when read and becomes an empty string, yet it is always written.
    // Reading a manifest and writing it again can therefore add a key.
    return std::tuple{field("os", &T::os),
                      field("cpu", &T::cpu),
                      field("accelerator", &T::accelerator),
                      field("deviceFamilies", &T::device_families),
                      field("qnnRuntime", &T::qnn_runtime, Presence::defaulted)};
  }
};

template <>
struct RecordShape<model_bundle::Manifest> {
  using T = model_bundle::Manifest;
  static constexpr std::string_view name = "Manifest";
  static constexpr auto unknown = json::UnknownMembers::skip;
  static constexpr auto fields() {
    // The order here is the order of the written keys. "minimumAppVersion" is the one key left out
    // when it has no value. A new required field would make manifests without it unreadable,
    // including those inside existing receipts.
    return std::tuple{field("format", &T::format),
                      field("formatVersion", &T::format_version),
                      field("packageId", &T::package_id),
                      field("packageVersion", &T::package_version),
                      field("name", &T::name),
                      field("releaseChannel", &T::release_channel),
                      field("redistribution", &T::redistribution),
                      field("platform", &T::platform),
                      field("runtime", &T::runtime),
                      field("license", &T::license),
                      field("intakePath", &T::intake_path),
                      field("installedBytes", &T::installed_bytes),
                      field("files", &T::files),
                      field("publisherKeyId", &T::publisher_key_id),
                      field("minimumAppVersion", &T::minimum_app_version, Presence::optional)};
  }
};

template <>
struct RecordShape<model_bundle::InstallReceipt> {
  using T = model_bundle::InstallReceipt;
  static constexpr std::string_view name = "InstallReceipt";
  static constexpr auto unknown = json::UnknownMembers::skip;
  static constexpr auto fields() {
    // "manifest" is a nested object for reading, while "signedManifest" holds the same manifest as
    // base64 text.
    return std::tuple{field("schemaVersion", &T::schema_version), field("manifest", &T::manifest),
                      field("signedManifest", &T::signed_manifest), field("signature", &T::signature),
                      field("publicKey", &T::public_key)};
  }
};

}  // namespace records

namespace model_bundle {

// InstallReceipt names its reader and writer separately because it declares no to_json_value,
// unlike the other two.
QOR_PACKAGE_RECORD(Platform)
QOR_PACKAGE_RECORD(Manifest)
QOR_PACKAGE_RECORD_READER(InstallReceipt)
QOR_PACKAGE_RECORD_WRITER(InstallReceipt)

Result<Manifest> parse_model_manifest(std::string_view bytes) { return Manifest::json_record().parse(bytes); }

// The result need not equal the bytes the manifest was parsed from, so it cannot stand in for them
// in a signature check.
std::string encode_model_manifest(const Manifest& manifest) { return records::pretty_text(manifest); }

}  // namespace model_bundle
}  // namespace qor::formats
