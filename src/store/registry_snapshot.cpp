/*
 * Converts snapshots between structs, canonical JSON and the selection map that planning uses,
 * with checks on the way. Encoding validates the structure before it writes. Decoding parses,
 * encodes the result again and compares the bytes, so it enforces every rule of the encoder as
 * well. Generation 0 passes only validate_registry_snapshot: it can be planned from but never
 * encoded, and so never reaches a file.
 */
#include "store/registry_snapshot.hpp"

#include <limits>
#include <utility>

#include "core/hex.hpp"
#include "core/json_record.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"

namespace qor::json {

// Declared ahead of the record() bodies because an explicit specialization must come before its
// first use, and the Snapshot record needs the codecs of the other two for its target and
// selections.
template <> struct Codec<store::HostIdentityRecord> : RecordCodec<store::HostIdentityRecord> {};
template <> struct Codec<store::SelectionRecord> : RecordCodec<store::SelectionRecord> {};
template <> struct Codec<store::Snapshot> : RecordCodec<store::Snapshot> {};

template <>
const Record<store::HostIdentityRecord>& RecordCodec<store::HostIdentityRecord>::record() {
  using T = store::HostIdentityRecord;
  // Built on the first call and shared by later ones. The keys here must equal those
  // encode_registry_snapshot writes, or its output could not be decoded.
  static const auto r = Record<T>("HostIdentityRecord")
                            .required("os", &T::os)
                            .required("cpu", &T::cpu)
                            .required("deviceFamily", &T::device_family);
  return r;
}

template <>
const Record<store::SelectionRecord>& RecordCodec<store::SelectionRecord>::record() {
  using T = store::SelectionRecord;
  static const auto r = Record<T>("SelectionRecord")
                            .required("capabilityId", &T::capability_id)
                            .required("capabilityVersion", &T::capability_version)
                            .required("runtimeManifestSha256", &T::runtime_manifest_sha256);
  return r;
}

template <>
const Record<store::Snapshot>& RecordCodec<store::Snapshot>::record() {
  using T = store::Snapshot;
  static const auto r = Record<T>("Snapshot")
                            .required("format", &T::format)
                            .required("formatVersion", &T::format_version)
                            .required("generation", &T::generation)
                            .required("target", &T::target)
                            .required("selections", &T::selections);
  return r;
}

}  // namespace qor::json

namespace qor::store {

Status check_registry_identifier(std::string_view value, std::string_view name) {
  if (!is_lower_identifier(value, kMaxRegistryIdentifierBytes)) {
    return fail("invalid " + std::string(name) + ": " + std::string(value));
  }
  return {};
}

Status check_snapshot_target(const HostIdentityRecord& target) {
  QOR_CHECK(check_registry_identifier(target.os, "registry target OS"));
  QOR_CHECK(check_registry_identifier(target.cpu, "registry target CPU"));
  return check_registry_identifier(target.device_family, "registry target device family");
}

namespace {

Status check_selection(const SelectionRecord& selection) {
  QOR_CHECK(check_registry_identifier(selection.capability_id, "registry capability ID"));
  if (!is_version_text(selection.capability_version)) {
    return fail("invalid registry capability version: " + selection.capability_version);
  }
  if (!is_lower_hex(selection.runtime_manifest_sha256, 64)) return fail("invalid registry manifest SHA-256");
  return {};
}

CapabilityKey key_of(const SelectionRecord& selection) {
  return {selection.capability_id, selection.capability_version};
}

}  // namespace

Status validate_snapshot_structure(const Snapshot& snapshot) {
  if (snapshot.format != kRegistryFormat || snapshot.format_version != kRegistryFormatVersion ||
      snapshot.generation == 0) {
    return fail("unsupported registry format, version, or generation");
  }
  QOR_CHECK(check_snapshot_target(snapshot.target));
  // Checked before the loop, so an oversized list is refused without looking at its entries.
  if (snapshot.selections.size() > kMaxRegistrySelections) {
    return fail("registry selection count exceeds " + std::to_string(kMaxRegistrySelections));
  }
  for (std::size_t i = 0; i < snapshot.selections.size(); ++i) {
    QOR_CHECK(check_selection(snapshot.selections[i]));
    // Strictly less, so a repeated capability fails as well as a misplaced one. Versions compare
    // as bytes, not as numbers: x@10 must come before x@2, because "1" is less than "2". Comparing
    // neighbours is enough to prove the order of the whole list.
    if (i > 0 && !(key_of(snapshot.selections[i - 1]) < key_of(snapshot.selections[i]))) {
      return fail("registry selections are not in canonical order");
    }
  }
  return {};
}

Result<std::string> encode_registry_snapshot(const Snapshot& snapshot) {
  QOR_CHECK(validate_snapshot_structure(snapshot));
  // The rules admit no character that needs an escape, so the writer copies every string as it is.
  json::Writer w;
  // The order of keys is part of the byte form, and so of the hash in a commit's name. If two keys
  // changed places, the decoder would refuse every commit already on disk.
  w.begin_object();
  w.key("format").string(snapshot.format);
  w.key("formatVersion").u64(snapshot.format_version);
  w.key("generation").u64(snapshot.generation);
  w.key("target").begin_object();
  w.key("os").string(snapshot.target.os);
  w.key("cpu").string(snapshot.target.cpu);
  w.key("deviceFamily").string(snapshot.target.device_family);
  w.end_object();
  w.key("selections").begin_array();
  for (const auto& s : snapshot.selections) {
    w.begin_object();
    w.key("capabilityId").string(s.capability_id);
    w.key("capabilityVersion").string(s.capability_version);
    w.key("runtimeManifestSha256").string(s.runtime_manifest_sha256);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  std::string bytes = std::move(w).take();
  // The selection limit does not make this test redundant. With 128-byte ids, the id, digest,
  // keys, quotes and colons of one selection take 257 bytes, so 4096 of them need at least 1052672
  // bytes, more than the 1048576 allowed.
  if (bytes.size() > kMaxRegistrySnapshotBytes) {
    return fail("registry snapshot exceeds " + std::to_string(kMaxRegistrySnapshotBytes) + " bytes");
  }
  return bytes;
}

Result<Snapshot> decode_registry_snapshot(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxRegistrySnapshotBytes) {
    return fail("registry snapshot has an invalid byte length");
  }
  auto parsed = json::Codec<Snapshot>::record().parse(bytes);
  if (!parsed) return fail("invalid registry JSON: " + parsed.error().message);
  // Encoding again validates the parsed values and exposes other spellings of the same data: added
  // spaces, reordered keys or an escaped letter give bytes that differ from the canonical ones.
  QOR_TRY(std::string canonical, encode_registry_snapshot(*parsed));
  if (canonical != bytes) return fail("registry snapshot is not canonical JSON");
  return std::move(parsed).value();
}

Result<SelectionMap> validate_registry_snapshot(const Snapshot& snapshot) {
  SelectionMap map;
  // Has its own branch because validate_snapshot_structure refuses generation 0.
  if (snapshot.generation == 0) {
    if (snapshot.format != kRegistryFormat || snapshot.format_version != kRegistryFormatVersion ||
        !snapshot.selections.empty()) {
      return fail("invalid synthetic empty registry snapshot");
    }
    QOR_CHECK(check_snapshot_target(snapshot.target));
    return map;
  }
  QOR_CHECK(validate_snapshot_structure(snapshot));
  // The check above proved strictly ascending keys, so each one belongs at the end: the hint makes
  // every insertion cheap, and no entry is lost as a duplicate.
  for (const auto& s : snapshot.selections) map.emplace_hint(map.end(), key_of(s), s.runtime_manifest_sha256);
  return map;
}

Snapshot build_registry_snapshot(std::uint64_t generation, HostIdentityRecord target, SelectionMap selections) {
  Snapshot snapshot{std::string(kRegistryFormat), kRegistryFormatVersion, generation, std::move(target), {}};
  snapshot.selections.reserve(selections.size());
  // The map is the function's own copy, so digests can be moved out; its keys are const and have
  // to be copied. Map order is the order that validation demands, so the list needs no sorting.
  for (auto& [key, sha] : selections) {
    snapshot.selections.push_back({key.id, key.version, std::move(sha)});
  }
  return snapshot;
}

Snapshot synthetic_empty_snapshot(HostIdentityRecord target) { return build_registry_snapshot(0, std::move(target), {}); }

Result<std::uint64_t> next_registry_generation(std::uint64_t generation) {
  // Tested first because unsigned addition would wrap to 0, the generation of the synthetic
  // snapshot.
  if (generation == std::numeric_limits<std::uint64_t>::max()) return fail("registry generation overflow");
  return generation + 1;
}

}  // namespace qor::store
