/*
 * Turns a checkpoint record into the canonical text its seal covers, and parses a stored envelope
 * back into a record. Parsing is driven by three record tables, the envelope's leading to the
 * data's and that one to the roots'. Writing is spelled out by hand in the encoder, so its member
 * names have to match the tables. The identity check stands apart from parsing, because a
 * well-formed record may still belong to another manager or image.
 */
#include "broker/checkpoint_data.hpp"

#include "core/json_record.hpp"
#include "core/json_writer.hpp"

namespace qor::json {

// A specialization has to be declared before anything instantiates it, so all three stand ahead of
// the tables, whose members include the other record types.
template <> struct Codec<broker::RootIdentity> : RecordCodec<broker::RootIdentity> {};
template <> struct Codec<broker::CheckpointData> : RecordCodec<broker::CheckpointData> {};
template <> struct Codec<broker::CheckpointEnvelope> : RecordCodec<broker::CheckpointEnvelope> {};

template <>
const Record<broker::RootIdentity>& RecordCodec<broker::RootIdentity>::record() {
  using T = broker::RootIdentity;
  static const auto r = Record<T>("RootIdentity", kStrictObject)
                            .required("relativePath", &T::relative_path)
                            .required("fileReference", &T::file_reference);
  return r;
}

template <>
const Record<broker::CheckpointData>& RecordCodec<broker::CheckpointData>::record() {
  using T = broker::CheckpointData;
  // Built once, on the first call, then shared by reference. A member added here must also be
  // written by encode_checkpoint_data, or the broker's own files would lack it and be refused.
  static const auto r = Record<T>("CheckpointData", kStrictObject)
                            .required("format", &T::format)
                            .required("formatVersion", &T::format_version)
                            .required("managerSha256", &T::manager_sha256)
                            .required("runtimeVolumeSha256", &T::runtime_volume_sha256)
                            .required("runtimeVolumeFileReference", &T::runtime_volume_file_reference)
                            .required("runtimeStoreVolumeSerial", &T::runtime_store_volume_serial)
                            .required("runtimeStoreFileReference", &T::runtime_store_file_reference)
                            .required("volumeSerial", &T::volume_serial)
                            .required("journalId", &T::journal_id)
                            .required("nextUsn", &T::next_usn)
                            .required("roots", &T::roots)
                            .required("directoryReferences", &T::directory_references)
                            .required("catalog", &T::catalog);
  return r;
}

template <>
const Record<broker::CheckpointEnvelope>& RecordCodec<broker::CheckpointEnvelope>::record() {
  using T = broker::CheckpointEnvelope;
  static const auto r = Record<T>("CheckpointEnvelope", kStrictObject)
                            .required("data", &T::data)
                            .required("hmacSha256", &T::hmac_sha256);
  return r;
}

}  // namespace qor::json

namespace qor::broker {

// Both sealing and opening run the record through this function, so changing a name, the order or
// a number's form makes the seals of existing files fail.
std::string encode_checkpoint_data(const CheckpointData& data) {
  json::Writer w;
  w.begin_object();
  w.key("format").string(data.format);
  w.key("formatVersion").u64(data.format_version);
  w.key("managerSha256").string(data.manager_sha256);
  w.key("runtimeVolumeSha256").string(data.runtime_volume_sha256);
  w.key("runtimeVolumeFileReference").u64(data.runtime_volume_file_reference);
  w.key("runtimeStoreVolumeSerial").u64(data.runtime_store_volume_serial);
  w.key("runtimeStoreFileReference").u64(data.runtime_store_file_reference);
  w.key("volumeSerial").u64(data.volume_serial);
  w.key("journalId").u64(data.journal_id);
  w.key("nextUsn").i64(data.next_usn);
  w.key("roots").begin_array();
  for (const RootIdentity& root : data.roots) {
    w.begin_object().key("relativePath").string(root.relative_path).key("fileReference").u64(root.file_reference);
    w.end_object();
  }
  w.end_array();
  w.key("directoryReferences").begin_array();
  for (std::uint64_t reference : data.directory_references) w.u64(reference);
  w.end_array();
  w.key("catalog").begin_array();
  // Catalog messages are free-form JSON with no declared member order, so their keys are sorted:
  // {"b":1,"a":2} and {"a":2,"b":1} both give {"a":2,"b":1}, and a parsed record yields the bytes
  // that were sealed.
  for (const json::Value& message : data.catalog) w.value(message, json::KeyOrder::sorted);
  w.end_array();
  w.end_object();
  return std::move(w).take();
}

Result<CheckpointEnvelope> decode_checkpoint_envelope(std::string_view text) {
  return json::Codec<CheckpointEnvelope>::record().parse(text);
}

Status check_checkpoint_identity(const CheckpointData& data, std::string_view manager_sha256,
                                 std::string_view image_sha256) {
  // An empty catalog or reference list is refused, as is a list of 100,001 references, while
  // 100,000 still pass. The volume serial, journal id and position are not judged here;
  // CheckpointState::still_holds compares them with the live fence.
  const bool valid = data.format == kCheckpointFormat && data.format_version == kCheckpointFormatVersion &&
                     data.manager_sha256 == manager_sha256 && data.runtime_volume_sha256 == image_sha256 &&
                     data.runtime_volume_file_reference != 0 && data.runtime_store_volume_serial != 0 &&
                     data.runtime_store_file_reference != 0 && !data.catalog.empty() &&
                     !data.directory_references.empty() &&
                     data.directory_references.size() <= kMaxTrackedReferences && data.roots.size() == 2;
  if (!valid) return fail("Runtime Broker checkpoint identity is invalid");
  return {};
}

}  // namespace qor::broker
