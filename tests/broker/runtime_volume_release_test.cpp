// The runtime volume release: the descriptor both programs carry, its strict reading and contract,
// the lookup of one file's pinned identity, the safe join of a name onto a folder, and the image's
// pinned location.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/protocol/runtime_volume_release.hpp"
#include "runtime_content/runtime_content.hpp"

namespace qor::broker {
namespace {

// Has the form of a SHA-256 digest, 64 lower-case hex digits, which is all these tests need. It
// must stay above the file entries below, since they use it while they are being initialized.
const std::string kDigest(64, 'a');

// The byte count is passed as text so that a case can write a number no 64-bit integer holds.
std::string file_entry(std::string_view name, std::string_view sha256 = kDigest, std::string_view bytes = "10") {
  return R"({"name":")" + std::string(name) + R"(","sha256":")" + std::string(sha256) + R"(","bytes":)" +
         std::string(bytes) + "}";
}

const std::string kImage = file_entry("qor-system-runtime.vhdx");
const std::string kManifest = file_entry("qor-system-runtime.volume.json");
const std::string kSignature = file_entry("qor-system-runtime.volume.sig");

// A release with the given members in place of the usual ones ("" keeps a member's usual value).
std::string release(std::string files = "", std::string volume_id = "\"qor-system-runtime-0123456789abcdef\"",
                    std::string extra = "", std::string format_version = "1") {
  // The default set holds one entry for each of the three required files. The other arguments are
  // pasted in as raw JSON: a volume id brings its own quotes, so a case can pass the number 7, and
  // an extra member starts with its comma.
  if (files.empty()) files = kImage + "," + kManifest + "," + kSignature;
  return R"({"format":"qor-system-runtime-volume-release","formatVersion":)" + format_version +
         R"(,"volumeId":)" + volume_id + R"(,"baselineSha256":")" + kDigest + "\"" + extra + R"(,"files":[)" + files +
         "]}";
}

// The reading and the contract as the volume check applies them: the first failure's text.
std::string judged(std::string_view text) {
  // Reading comes first and a document that cannot be read never reaches the contract. Reader
  // errors carry a lead text that contract errors lack, so the returned string also tells which
  // step refused.
  auto read = read_runtime_volume_release(text);
  if (!read) return read.error().message;
  auto valid = read->validate();
  return valid ? "" : valid.error().message;
}

TEST(RuntimeVolumeRelease, TheBuiltInReleaseHoldsAndPinsTheImageInItsVolumeFolder) {
  const std::string text(runtime_content::kRuntimeVolumeRelease);
  EXPECT_EQ(judged(text), "");
  // Pins the exact end of the embedded text: a closing brace and one newline.
  EXPECT_TRUE(text.ends_with("}\n"));
  auto read = read_runtime_volume_release(text);
  ASSERT_TRUE(read);
  auto path = bundled_runtime_image_path(text, "/var/lib/aiqorvane/runtime-volumes");
  ASSERT_TRUE(path) << path.error().message;
  // The path is built from the given folder, the release's volume id and the image name, so two
  // volume ids never share an image path.
  EXPECT_EQ(*path, "/var/lib/aiqorvane/runtime-volumes/" + read->volume_id + "/qor-system-runtime.vhdx");
}

TEST(RuntimeVolumeRelease, TheContractJudgesEachRuleInItsOrder) {
  // Format version, volume id prefix, baseline digest and number of files share this one text.
  // They are judged before the payload URL: the row with four files and an http address reports
  // the contract.
  const std::string contract = "Bundled runtime-volume release does not satisfy its contract.";
  const std::string url = "Runtime-volume payload URL is not a bounded HTTPS base URL.";
  // Given for an image of zero bytes and for a digest in upper case, although the entry is
  // otherwise complete.
  const std::string image_identity = "Bundled runtime-volume file identity is invalid: qor-system-runtime.vhdx";
  // A volume id needs only its prefix here: an empty rest and even a slash pass, and it is the
  // later join that refuses a separator. With three entries, a doubled image is reported under the
  // signature's name, and a doubled manifest under the manifest's.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {release(), ""},
      {release("", "\"qor-system-runtime-\""), ""},
      {release("", "\"qor-system-runtime-a/b\""), ""},
      {release("", "\"qor-runtime-0123\""), contract},
      {release("", "\"qor-system-runtime-x\"", "", "2"), contract},
      {release(kImage + "," + kManifest), contract},
      {release(kImage + "," + kManifest + "," + kSignature + "," + kSignature, "\"qor-system-runtime-x\"",
               R"(,"payloadBaseUrl":"http://x")"),
       contract},
      {R"({"format":"qor-system-runtime-volume-release","formatVersion":1,"volumeId":"qor-system-runtime-x","baselineSha256":")" +
           std::string(63, 'a') + R"(","files":[)" + kImage + "," + kManifest + "," + kSignature + "]}",
       contract},
      {R"({"format":"qor-system-runtime-volume-release","formatVersion":1,"volumeId":"qor-system-runtime-x","baselineSha256":")" +
           std::string(63, 'a') + R"(A","files":[)" + kImage + "," + kManifest + "," + kSignature + "]}",
       contract},
      {release("", "\"qor-system-runtime-x\"", R"(,"payloadBaseUrl":"https://")"), ""},
      {release("", "\"qor-system-runtime-x\"", R"(,"payloadBaseUrl":null)"), ""},
      {release("", "\"qor-system-runtime-x\"", R"(,"payloadBaseUrl":"https://cdn.example/volumes/")"), ""},
      {release("", "\"qor-system-runtime-x\"", R"(,"payloadBaseUrl":"HTTPS://cdn.example/")"), url},
      {release("", "\"qor-system-runtime-x\"", R"(,"payloadBaseUrl":"http://cdn.example/")"), url},
      {release("", "\"qor-system-runtime-x\"", R"(,"payloadBaseUrl":"https://user@cdn.example/")"), url},
      {release("", "\"qor-system-runtime-x\"", R"(,"payloadBaseUrl":"https://cdn.example/?a")"), url},
      {release("", "\"qor-system-runtime-x\"", R"(,"payloadBaseUrl":"https://cdn.example/#a")"), url},
      {release("", "\"qor-system-runtime-x\"", R"(,"payloadBaseUrl":"https:/")"), url},
      {release(kImage + "," + kImage + "," + kManifest), "Bundled runtime-volume file identity is invalid: "
                                                          "qor-system-runtime.volume.sig"},
      {release(kImage + "," + kImage + "," + kManifest + "," + kSignature), contract},
      {release(file_entry("qor-system-runtime.vhdx", kDigest, "0") + "," + kManifest + "," + kSignature),
       image_identity},
      {release(file_entry("qor-system-runtime.vhdx", std::string(64, 'A')) + "," + kManifest + "," + kSignature),
       image_identity},
      {release(kImage + "," + kManifest + "," + file_entry("qor-system-runtime.volume.json")),
       "Bundled runtime-volume file identity is invalid: qor-system-runtime.volume.json"},
  };
  // The release text is printed with a mismatch, because the rows have no names of their own.
  for (const auto& [text, expected] : cases) EXPECT_EQ(judged(text), expected) << text;
}

TEST(RuntimeVolumeRelease, TheReaderRefusesWhatTheRecordsDoNotDefine) {
  const std::string lead = "Bundled runtime-volume release is invalid: ";
  // The rows cover unknown and repeated members, a missing file list, wrong types, a trailing
  // word, a wrong root and empty text. The large byte count is 2^64, one more than an unsigned
  // 64-bit integer can hold. A format version of 2 is absent here because it reads well and fails
  // only the contract.
  const std::vector<std::string> refused = {
      release("", "\"qor-system-runtime-x\"", R"(,"mirror":"x")"),
      release(R"({"name":"qor-system-runtime.vhdx","sha256":")" + kDigest + R"(","bytes":1,"mode":1},)" + kManifest +
              "," + kSignature),
      release("", "\"qor-system-runtime-x\"", R"(,"volumeId":"qor-system-runtime-y")"),
      R"({"format":"qor-system-runtime-volume-release","formatVersion":1,"volumeId":"qor-system-runtime-x","baselineSha256":")" +
          kDigest + "\"}",
      release("", "\"qor-system-runtime-x\"", "", "\"1\""),
      release("", "\"qor-system-runtime-x\"", "", "-1"),
      release("", "\"qor-system-runtime-x\"", "", "1.0"),
      release(file_entry("qor-system-runtime.vhdx", kDigest, "18446744073709551616") + "," + kManifest + "," +
              kSignature),
      release("", "7"),
      release() + " x",
      "[" + release() + "]",
      "",
  };
  for (const std::string& text : refused) {
    const std::string message = judged(text);
    // Some detail must follow the lead, but its wording is left open, so a change in the parser's
    // messages does not break the test.
    EXPECT_TRUE(message.starts_with(lead) && message.size() > lead.size()) << text << "\n" << message;
  }
}

TEST(RuntimeVolumeRelease, ANameJoinsAFolderOnlyAsOnePlainComponent) {
  auto joined = join_safe_file_name("/data/runtime-volumes", "qor-system-runtime.vhdx");
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, "/data/runtime-volumes/qor-system-runtime.vhdx");
  // Backslashes and drive prefixes are refused even beneath a folder with forward slashes. The
  // last name is given its length of 3, since the constructor would otherwise stop at the zero
  // byte and test a harmless "a".
  for (std::string_view name : std::vector<std::string_view>{"", ".", "..", "a/b", "a\\b", "name/", "name\\", "C:",
                                                             "c:", "C:name", "/name", "\\name",
                                                             std::string_view("a\0b", 3)}) {
    auto refused = join_safe_file_name("/data/runtime-volumes", name);
    ASSERT_FALSE(refused) << name;
    // One text for every refused name, so callers cannot tell from it which rule was broken.
    EXPECT_EQ(refused.error().message, "Runtime-volume image name is unsafe.") << name;
  }
}

TEST(RuntimeVolumeRelease, TheImagePathCarriesTheReleasesOwnFailures) {
  // The four backslashes become two in the JSON text and one in the volume id. The contract
  // accepts that id, so the refusal comes from joining it onto the folder.
  auto unsafe = bundled_runtime_image_path(release("", "\"qor-system-runtime-a\\\\b\""), "/v");
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().message, "Runtime-volume image name is unsafe.");
  auto invalid = bundled_runtime_image_path("{}", "/v");
  ASSERT_FALSE(invalid);
  // An empty object fails in the reader, before any path is built. Which missing field is named
  // first is left open.
  EXPECT_TRUE(invalid.error().message.starts_with("Bundled runtime-volume release is invalid: missing field"))
      << invalid.error().message;
}

}  // namespace
}  // namespace qor::broker
