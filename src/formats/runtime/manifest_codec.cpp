// The canonical byte form of a runtime manifest and the decoder that accepts only that form.
#include <string>

#include "core/json_record.hpp"
#include "core/json_writer.hpp"
#include "formats/runtime/runtime_manifest.hpp"

namespace qor::json {

// Every member required, unknown and repeated members refused.
template <> struct Codec<formats::Target> : RecordCodec<formats::Target> {};
template <> struct Codec<formats::Capability> : RecordCodec<formats::Capability> {};
template <> struct Codec<formats::EntryPoint> : RecordCodec<formats::EntryPoint> {};
template <> struct Codec<formats::FileRecord> : RecordCodec<formats::FileRecord> {};
template <> struct Codec<formats::LicenseRecord> : RecordCodec<formats::LicenseRecord> {};
template <> struct Codec<formats::RuntimeManifest> : RecordCodec<formats::RuntimeManifest> {};

// The strings are JSON member names and the pointers say which field each one fills. They must be
// spelled as encode_canonical_manifest writes them, or a manifest encoded here could not be
// decoded again.
template <>
const Record<formats::Target>& RecordCodec<formats::Target>::record() {
  using T = formats::Target;
  // A function-local static is built on the first call, once even with concurrent callers, and
  // then lives as long as the program, so returning a reference to it is sound.
  static const auto r = Record<T>("Target")
                            .required("os", &T::os)
                            .required("cpu", &T::cpu)
                            .required("accelerator", &T::accelerator)
                            .required("deviceFamilies", &T::device_families);
  return r;
}

template <>
const Record<formats::Capability>& RecordCodec<formats::Capability>::record() {
  using T = formats::Capability;
  // Serves both the provides and the dependencies list; write_capabilities is the writing side and
  // must keep the same two members.
  static const auto r = Record<T>("Capability").required("id", &T::id).required("version", &T::version);
  return r;
}

template <>
const Record<formats::EntryPoint>& RecordCodec<formats::EntryPoint>::record() {
  using T = formats::EntryPoint;
  // The kind is read as plain text here. That it is "native" or "python" is checked later, by
  // validate_entry_points.
  static const auto r = Record<T>("EntryPoint")
                            .required("id", &T::id)
                            .required("kind", &T::kind)
                            .required("path", &T::path)
                            .required("environment", &T::environment);
  return r;
}

template <>
const Record<formats::FileRecord>& RecordCodec<formats::FileRecord>::record() {
  using T = formats::FileRecord;
  // Decoding sets no bounds on the size and no form for the digest; RuntimeManifest::validate does
  // both.
  static const auto r = Record<T>("FileRecord")
                            .required("path", &T::path)
                            .required("size", &T::size)
                            .required("sha256", &T::sha256)
                            .required("executable", &T::executable);
  return r;
}

template <>
const Record<formats::LicenseRecord>& RecordCodec<formats::LicenseRecord>::record() {
  using T = formats::LicenseRecord;
  static const auto r = Record<T>("LicenseRecord")
                            .required("component", &T::component)
                            .required("name", &T::name)
                            .required("sourceUrl", &T::source_url)
                            .required("file", &T::file);
  return r;
}

template <>
const Record<formats::RuntimeManifest>& RecordCodec<formats::RuntimeManifest>::record() {
  using T = formats::RuntimeManifest;
  // A new field must be added here and in encode_canonical_manifest together. If it were listed
  // here alone, the re-encoded text would lack it and decode_runtime_manifest would refuse each
  // manifest that carries it.
  static const auto r = Record<T>("RuntimeManifest")
                            .required("format", &T::format)
                            .required("formatVersion", &T::format_version)
                            .required("runtimeId", &T::runtime_id)
                            .required("runtimeVersion", &T::runtime_version)
                            .required("target", &T::target)
                            .required("pythonAbi", &T::python_abi)
                            .required("provides", &T::provides)
                            .required("dependencies", &T::dependencies)
                            .required("entryPoints", &T::entry_points)
                            .required("installedBytes", &T::installed_bytes)
                            .required("files", &T::files)
                            .required("licenses", &T::licenses)
                            .required("publisherKeyId", &T::publisher_key_id);
  return r;
}

}  // namespace qor::json

namespace qor::formats {
namespace {

// Writes a bare array, so the caller must have written the key just before. Elements keep their
// list order, which validation has already found ascending. An empty list still gives an empty
// array, so the required member is present.
void write_capabilities(json::Writer& w, const std::vector<Capability>& list) {
  w.begin_array();
  for (const auto& c : list) w.begin_object().key("id").string(c.id).key("version").string(c.version).end_object();
  w.end_array();
}

}  // namespace

// Writes the members in one fixed order after validation, so equal manifests give equal bytes.
// Changing the order of these calls changes the canonical form and makes existing manifests fail
// check_canonical_manifest.
Result<std::string> encode_canonical_manifest(const RuntimeManifest& m) {
  // Nothing below sorts or repairs a value, so an unordered list or a bad field has to be stopped
  // here.
  QOR_CHECK(m.validate());
  json::Writer w;
  w.begin_object();
  w.key("format").string(m.format);
  w.key("formatVersion").u64(m.format_version);
  w.key("runtimeId").string(m.runtime_id);
  w.key("runtimeVersion").string(m.runtime_version);
  w.key("target").begin_object();
  w.key("os").string(m.target.os);
  w.key("cpu").string(m.target.cpu);
  w.key("accelerator").string(m.target.accelerator);
  w.key("deviceFamilies").begin_array();
  for (const auto& f : m.target.device_families) w.string(f);
  // Closes the array first and then the target object; the next key belongs to the outer object.
  w.end_array().end_object();
  w.key("pythonAbi").string(m.python_abi);
  w.key("provides");
  write_capabilities(w, m.provides);
  w.key("dependencies");
  write_capabilities(w, m.dependencies);
  w.key("entryPoints").begin_array();
  for (const auto& e : m.entry_points)
    w.begin_object()
        .key("id").string(e.id)
        .key("kind").string(e.kind)
        .key("path").string(e.path)
        .key("environment").string(e.environment)
        .end_object();
  w.end_array();
  w.key("installedBytes").u64(m.installed_bytes);
  w.key("files").begin_array();
  for (const auto& f : m.files)
    w.begin_object()
        .key("path").string(f.path)
        .key("size").u64(f.size)
        .key("sha256").string(f.sha256)
        .key("executable").boolean(f.executable)
        .end_object();
  w.end_array();
  w.key("licenses").begin_array();
  for (const auto& l : m.licenses)
    w.begin_object()
        .key("component").string(l.component)
        .key("name").string(l.name)
        .key("sourceUrl").string(l.source_url)
        .key("file").string(l.file)
        .end_object();
  w.end_array();
  w.key("publisherKeyId").string(m.publisher_key_id);
  w.end_object();
  // The text is moved out of the writer, so nothing may be written to w after this.
  std::string out = std::move(w).take();
  // The length is known only once the text is finished. parse_runtime_manifest applies the same
  // limit, so text that leaves here is never too long to be read back. The figure in the message
  // is written out by hand and has to change together with the constant.
  if (out.size() > kMaxManifestBytes)
    return fail("canonical runtime manifest is " + std::to_string(out.size()) + " bytes and exceeds 4194304 bytes");
  return out;
}

// Decodes structure alone: the values are not validated and the text may be laid out in a form
// that is not canonical. decode_runtime_manifest adds both checks.
Result<RuntimeManifest> parse_runtime_manifest(std::string_view bytes) {
  // Tested before parsing, so oversized input costs no parsing work.
  if (bytes.empty() || bytes.size() > kMaxManifestBytes)
    return fail("runtime manifest byte length must be between 1 and 4194304");
  auto decoded = json::Codec<RuntimeManifest>::record().parse(bytes);
  if (!decoded) return fail("invalid runtime manifest JSON: " + decoded.error().message);
  return std::move(decoded).value();
}

// Encodes the manifest again and compares the result byte for byte, which also runs validate. Two
// texts that differ only in white space parse to the same manifest, but at most one of them can
// equal the encoding.
Status check_canonical_manifest(const RuntimeManifest& manifest, std::string_view bytes) {
  QOR_TRY(std::string canonical, encode_canonical_manifest(manifest));
  if (canonical != bytes) return fail("runtime manifest is not canonical JSON");
  return {};
}

// Failures come in a fixed order: length, JSON structure, the manifest's own rules, and last a
// difference from the canonical bytes. An accepted manifest therefore has exactly one byte form.
Result<RuntimeManifest> decode_runtime_manifest(std::string_view bytes) {
  QOR_TRY(RuntimeManifest manifest, parse_runtime_manifest(bytes));
  QOR_CHECK(check_canonical_manifest(manifest, bytes));
  return manifest;
}

}  // namespace qor::formats
