/*
 * Checks which model packages the app accepts, first by runtime id and version and then, for
 * Z-Image, by the digests of the graphs in the manifest. A table of qualified rows is rebuilt here
 * and paired by position with the digests compiled into the build. Manifests made from those rows
 * go through the support check, and the helper turns its result into one string. Tests then change
 * a digest, a file list, a package id or a version and compare the whole refusal text. No package
 * bytes are read: the manifest alone decides.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sha256.hpp"
#include "formats/model/model_support.hpp"
#include "formats/model_fixture.hpp"
#include "formats/zimage_qualified_digests.hpp"

namespace {

using namespace qor::formats::model_bundle;

// Versions are compared as text, not as numbers, so "01" and "1.0" do not stand for "1", and "12"
// does not pass by starting with an accepted character. The allowed versions belong to their id:
// "3" is accepted for qor-flux2-snapdragon but refused for qor-sdxl-snapdragon. Ids get no
// trimming or case folding.
TEST(ModelSupport, OnlyExactRuntimeIdsAndOneCharacterVersionsOnTheAllowlist) {
  struct Case {
    const char* id;
    const char* version;
    bool supported;
  };
  const Case cases[] = {
      {"qor-sdxl-snapdragon", "2", true},          {"qor-sdxl-snapdragon", "3", false},
      {"qor-flux2-snapdragon", "3", true},         {"qor-krea2-snapdragon", "3", true},
      {"qor-zimage-snapdragon", "2", true},        {"qor-zimage-snapdragon", "3", false},
      {"qor-hunyuanvideo-snapdragon", "1", true},  {"qor-caption-llm", "1", true},
      {"qor-caption-llm", "01", false},            {"qor-caption-llm", "1.0", false},
      {"qor-sdxl-snapdragon", "12", false},        {"qor-flux2-snapdragon", "", false},
      {"QOR-SDXL-SNAPDRAGON", "1", false},         {"qor-sdxl-snapdragon ", "1", false},
      {"qor-image-utility", "1", false},           {"qor-image-control", "1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_app_supported_model_package(c.id, c.version), c.supported) << c.id << " " << c.version;
  }
}

// The refused values are near misses: a capital letter in "Utility", or an id that is real
// elsewhere in these tests but belongs to another group, such as qor-sdxl-snapdragon for video.
TEST(ModelSupport, TellsUtilityAssistantAndVideoPackagesByExactId) {
  EXPECT_TRUE(is_utility_or_control_kind("utility"));
  EXPECT_TRUE(is_utility_or_control_kind("control"));
  EXPECT_FALSE(is_utility_or_control_kind("Utility"));
  EXPECT_FALSE(is_utility_or_control_kind("custom"));
  EXPECT_TRUE(is_assistant_package_id("qor-caption-llm"));
  EXPECT_TRUE(is_assistant_package_id("qor-image-classifier"));
  EXPECT_FALSE(is_assistant_package_id("qor-face-restore"));
  EXPECT_TRUE(is_trusted_video_runtime("qor-ltx-video-snapdragon"));
  EXPECT_FALSE(is_trusted_video_runtime("qor-sdxl-snapdragon"));
}

// The qualified sets as the gate must hold them, row by row in their fixed order, with the digests
// the build was given.
struct QualifiedRow {
  std::string package_id;
  std::string path;
  std::string sha256;
};

// Builds 14 rows: four refiners for each of three package ids (rows 0 to 11), then two decoder
// graphs for the 1024 package (rows 12 and 13). Digest i of the build's table belongs to row i, so
// reordering the pushes would pair graphs with the wrong digests.
std::vector<QualifiedRow> qualified_rows() {
  const std::vector<std::string> refiners = {
      "payload/cpu_refiners/context_refiner_0.onnx", "payload/cpu_refiners/context_refiner_1.onnx",
      "payload/cpu_refiners/noise_refiner_0.onnx", "payload/cpu_refiners/noise_refiner_1.onnx"};
  std::vector<QualifiedRow> rows;
  for (const char* id : {"z-image-turbo", "z-image-turbo-512", "z-image-turbo-1024"}) {
    for (const auto& path : refiners) rows.push_back({id, path, {}});
  }
  rows.push_back({"z-image-turbo-1024", "payload/model/vae_decoder_qairt_context.bin", {}});
  rows.push_back({"z-image-turbo-1024", "payload/model/vae_decoder.onnx", {}});
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].sha256 = std::string(build_digests::kZImageQairt249[i]);
  return rows;
}

// Keeps the rows of one package id in table order and adds an intake file that is in no qualified
// row. The 1024 package thus gets seven files and the 512 package five, while an id without rows,
// such as z-image-base, gets the intake file alone.
Manifest zimage_manifest(const std::string& package_id) {
  Manifest m = qor::test::golden_model_manifest();
  m.name = "Z-Image Turbo";
  m.package_id = package_id;
  m.runtime = {"qor-zimage-snapdragon", "2"};
  m.files.clear();
  for (const QualifiedRow& row : qualified_rows()) {
    if (row.package_id == package_id) m.files.push_back({row.path, 1, row.sha256});
  }
  m.files.push_back({"payload/intake.json", 1, std::string(64, 'a')});
  return m;
}

// Folds success and refusal into one string, so a test that expects a refusal also fails with a
// readable text when the package is accepted.
std::string support_error(const Manifest& m) {
  auto r = check_package_app_support(m);
  return r ? "supported" : r.error().message;
}

TEST(ModelSupport, EachQualifiedSetIsTheWholeOfItsPackagesGraphs) {
  const std::vector<QualifiedRow> rows = qualified_rows();
  ASSERT_EQ(rows.size(), std::size(build_digests::kZImageQairt249));
  for (const char* id : {"z-image-turbo", "z-image-turbo-512", "z-image-turbo-1024"}) {
    SCOPED_TRACE(id);
    const Manifest whole = zimage_manifest(id);
    EXPECT_EQ(support_error(whole), "supported");
    // Each graph of the set counts: another digest for any one of them is refused by its path.
    for (std::size_t i = 0; i + 1 < whole.files.size(); ++i) {
      // The loop stops before the last file, the intake record, because its digest is not part of
      // the qualified set.
      Manifest changed = whole;
      changed.files[i].sha256 = std::string(64, 'f');
      EXPECT_EQ(support_error(changed),
                "The Z-Image QAIRT 2.49 package contains an unqualified graph: " + changed.files[i].path);
    }
  }
  if (build_digests::kZImageDevelopment) {
    // The development digests are those of fixed texts, rebuilt here.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Row 0, for example, must hold the SHA-256 of "development qualified graph 0" and a
      // newline.
      const std::string text = "development qualified graph " + std::to_string(i) + "\n";
      EXPECT_EQ(rows[i].sha256, qor::digest_to_hex(qor::sha256_bytes(text))) << i;
    }
  }
}

TEST(ModelSupport, TheZImageGateComparesTheManifestWithItsQualifiedSet) {
  EXPECT_EQ(support_error(zimage_manifest("z-image-turbo-1024")), "supported");

  // The 512 set has no decoder row, so a decoder with an unknown digest is still accepted there.
  // The gate asks that its own rows are present and matching, not that the manifest holds nothing
  // else.
  Manifest extra = zimage_manifest("z-image-turbo-512");
  ASSERT_EQ(extra.files.size(), 5u);
  extra.files.push_back({"payload/model/vae_decoder.onnx", 1, std::string(64, 'f')});
  EXPECT_EQ(support_error(extra), "supported");

  // A qualified graph that is absent is refused with the same text as one whose digest differs.
  Manifest missing = zimage_manifest("z-image-turbo-1024");
  std::erase_if(missing.files, [](const FileRecord& f) { return f.path == "payload/model/vae_decoder.onnx"; });
  EXPECT_EQ(support_error(missing),
            "The Z-Image QAIRT 2.49 package contains an unqualified graph: payload/model/vae_decoder.onnx");

  // Digests belong to their row: the 512 set's refiner is not the 1024 set's.
  const std::vector<QualifiedRow> rows = qualified_rows();
  // Rows 5 and 9 are both context_refiner_1, of the 512 and 1024 packages. If the build was given
  // equal digests for them, the swap would change nothing and the manifest would rightly stay
  // supported, so the case runs only when they differ.
  if (rows[5].sha256 != rows[9].sha256) {
    Manifest other_row = zimage_manifest("z-image-turbo-1024");
    other_row.files[1].sha256 = rows[5].sha256;
    EXPECT_EQ(support_error(other_row),
              "The Z-Image QAIRT 2.49 package contains an unqualified graph: payload/cpu_refiners/context_refiner_1.onnx");
  }

  const std::string identity =
      "This Z-Image QAIRT 2.49 package identity has not passed the app's physical qualification gate.";
  EXPECT_EQ(support_error(zimage_manifest("z-image-base")), identity);

  // The same package id passes with runtime version 1: the qualified set is demanded of version 2
  // here.
  Manifest first_version = zimage_manifest("z-image-base");
  first_version.runtime.version = "1";
  EXPECT_EQ(support_error(first_version), "supported");
}

TEST(ModelSupport, AnUnsupportedRuntimeAsksForAnUpdate) {
  Manifest m = qor::test::golden_model_manifest();
  // The quotes inside the name show that the message inserts it as it stands, without escaping.
  m.name = "Sketch \"Pro\"";
  m.runtime = {"qor-image-control", "1"};
  EXPECT_EQ(unsupported_runtime_message(m),
            "\"Sketch \"Pro\"\" needs model runtime qor-image-control 1, which AI Qor Studio 0.20.7 does not include. "
            "Update the app, then install the package again.");
  EXPECT_EQ(support_error(m), unsupported_runtime_message(m));

  // Only this field changes, and the refusal then names the minimum app version in place of the
  // runtime id and version.
  m.minimum_app_version = "0.1";
  EXPECT_EQ(support_error(m),
            "\"Sketch \"Pro\"\" needs AI Qor Studio 0.1 or later. This app is 0.20.7. Update the app, then install the "
            "package again.");
}

}  // namespace
