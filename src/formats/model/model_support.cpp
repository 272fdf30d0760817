/*
 * Decides whether this build can run a model package by comparing its manifest with tables
 * compiled into the app. check_package_app_support first looks the runtime id and version up in an
 * allowlist, and only a match goes on to the Z-Image check, which compares declared digests with a
 * table of graphs. The functions keep no state between calls. Digests are compared as the manifest
 * declares them; no payload file is read or hashed here.
 */
#include "formats/model/model_support.hpp"

#include <algorithm>
#include <array>

#include "core/app_version.hpp"
#include "formats/zimage_qualified_digests.hpp"

namespace qor::formats::model_bundle {
namespace {

struct SupportedRuntime {
  std::string_view id;
  std::string_view versions;  // each accepted version is one of these characters
};

// The row count is part of the type, so a new row needs the 14 raised with it. A row left empty
// would match nothing, since its versions text holds no character.
constexpr std::array<SupportedRuntime, 14> kSupportedRuntimes = {{
    {"qor-caption-llm", "1"},
    {"qor-npu-upscaler", "1"},
    {"qor-face-restore", "1"},
    {"qor-sdxl-snapdragon", "12"},
    {"qor-sd35-snapdragon", "1"},
    {"qor-sana-snapdragon", "1"},
    {"qor-flux2-snapdragon", "123"},
    {"qor-krea2-snapdragon", "123"},
    {"qor-image-classifier", "1"},
    {"qor-zimage-snapdragon", "12"},
    {"qor-hidream-snapdragon", "1"},
    {"qor-ltx-video-snapdragon", "1"},
    {"qor-ernie-image-snapdragon", "1"},
    {"qor-hunyuanvideo-snapdragon", "1"},
}};

// The three package sets below share these four paths, and each set pairs them with its own digest
// entries.
constexpr std::string_view kRefinerContext0 = "payload/cpu_refiners/context_refiner_0.onnx";
constexpr std::string_view kRefinerContext1 = "payload/cpu_refiners/context_refiner_1.onnx";
constexpr std::string_view kRefinerNoise0 = "payload/cpu_refiners/noise_refiner_0.onnx";
constexpr std::string_view kRefinerNoise1 = "payload/cpu_refiners/noise_refiner_1.onnx";

namespace digests = build_digests;

// One graph of a qualified set: the payload path and the digest it must be declared with.
struct QualifiedGraph {
  std::string_view package_id;
  std::string_view path;
  std::string_view sha256;
};

// The qualified sets, row after row in their fixed order. A development build's digests are those
// of the texts "development qualified graph <i>\n" (i = 0 to 13, the position here); a release
// build takes the real ones from the build option QOR_ZIMAGE_QUALIFIED_DIGESTS.
constexpr std::array<QualifiedGraph, 14> kQualifiedGraphs = {{
    {"z-image-turbo", kRefinerContext0, digests::kZImageQairt249[0]},
    {"z-image-turbo", kRefinerContext1, digests::kZImageQairt249[1]},
    {"z-image-turbo", kRefinerNoise0, digests::kZImageQairt249[2]},
    {"z-image-turbo", kRefinerNoise1, digests::kZImageQairt249[3]},
    {"z-image-turbo-512", kRefinerContext0, digests::kZImageQairt249[4]},
    {"z-image-turbo-512", kRefinerContext1, digests::kZImageQairt249[5]},
    {"z-image-turbo-512", kRefinerNoise0, digests::kZImageQairt249[6]},
    {"z-image-turbo-512", kRefinerNoise1, digests::kZImageQairt249[7]},
    {"z-image-turbo-1024", kRefinerContext0, digests::kZImageQairt249[8]},
    {"z-image-turbo-1024", kRefinerContext1, digests::kZImageQairt249[9]},
    {"z-image-turbo-1024", kRefinerNoise0, digests::kZImageQairt249[10]},
    {"z-image-turbo-1024", kRefinerNoise1, digests::kZImageQairt249[11]},
    {"z-image-turbo-1024", "payload/model/vae_decoder_qairt_context.bin", digests::kZImageQairt249[12]},
    {"z-image-turbo-1024", "payload/model/vae_decoder.onnx", digests::kZImageQairt249[13]},
}};

}  // namespace

bool is_app_supported_model_package(std::string_view runtime_id, std::string_view runtime_version) {
  // The length test must come first: front() on an empty view is undefined, and looking at the
  // first character alone would let "12" pass as "1". With versions "12", the version "2" is found
  // and accepted, while "3" is not found and is refused.
  if (runtime_version.size() != 1) return false;
  return std::any_of(kSupportedRuntimes.begin(), kSupportedRuntimes.end(), [&](const SupportedRuntime& r) {
    return r.id == runtime_id && r.versions.find(runtime_version.front()) != std::string_view::npos;
  });
}

Status check_zimage_qairt249_qualification(const Manifest& manifest) {
  // Success here means "not concerned": version "1" of the same runtime leaves at this line
  // without any look at its graphs.
  if (manifest.runtime.id != "qor-zimage-snapdragon" || manifest.runtime.version != "2") return {};
  // Tells a package id with no row apart from one whose rows all matched. Without it an unlisted
  // id would skip every row and pass.
  bool known = false;
  for (const QualifiedGraph& graph : kQualifiedGraphs) {
    if (graph.package_id != manifest.package_id) continue;
    known = true;
    auto declared = std::find_if(manifest.files.begin(), manifest.files.end(),
                                 [&](const FileRecord& file) { return file.path == graph.path; });
    // An absent graph and one declared with another digest fail alike. "z-image-turbo-1024" has to
    // pass this six times, the two other sets four times each. Further files in the manifest are
    // not looked at.
    if (declared == manifest.files.end() || declared->sha256 != graph.sha256) {
      return fail("The Z-Image QAIRT 2.49 package contains an unqualified graph: " + std::string(graph.path));
    }
  }
  if (!known) {
    return fail("This Z-Image QAIRT 2.49 package identity has not passed the app's physical qualification gate.");
  }
  return {};
}

std::string unsupported_runtime_message(const Manifest& manifest) {
  const std::string app(kAppVersion);
  const std::string name = "\"" + manifest.name + "\"";
  if (manifest.minimum_app_version) {
    return name + " needs AI Qor Studio " + *manifest.minimum_app_version + " or later. This app is " + app +
           ". Update the app, then install the package again.";
  }
  return name + " needs model runtime " + manifest.runtime.id + " " + manifest.runtime.version +
         ", which AI Qor Studio " + app + " does not include. Update the app, then install the package again.";
}

Status check_package_app_support(const Manifest& manifest) {
  // Version "3" of "qor-zimage-snapdragon" ends here with the update message, "1" passes both
  // steps, and "2" still has to match the graph table.
  if (!is_app_supported_model_package(manifest.runtime.id, manifest.runtime.version)) {
    return fail(unsupported_runtime_message(manifest));
  }
  return check_zimage_qairt249_qualification(manifest);
}

bool is_utility_or_control_kind(std::string_view kind) { return kind == "utility" || kind == "control"; }

// The text compared is the runtime id, not the manifest's package_id.
bool is_assistant_package_id(std::string_view runtime_id) {
  return runtime_id == "qor-caption-llm" || runtime_id == "qor-image-classifier";
}

// Both ids are also allowlist rows; the version plays no part in this answer.
bool is_trusted_video_runtime(std::string_view runtime_id) {
  return runtime_id == "qor-ltx-video-snapdragon" || runtime_id == "qor-hunyuanvideo-snapdragon";
}

}  // namespace qor::formats::model_bundle
