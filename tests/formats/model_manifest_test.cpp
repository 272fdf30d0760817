/*
 * Checks manifest validation by taking a valid manifest, editing it and comparing the resulting
 * error sentence word for word. The table from rule_cases feeds a parameterized test, in which
 * each case edits its own golden manifest before check_model_manifest runs on it. Two plain tests
 * then call the portable path check, the CPU runtime lookup and the installed path key directly.
 * Since whole messages are compared, rewording one in the checker means changing it here too.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "formats/model/model_manifest.hpp"
#include "formats/model/model_records.hpp"
#include "formats/model_fixture.hpp"
#include "formats/archive/portable_path.hpp"
#include "support/ascii_case.hpp"

namespace {

using qor::formats::check_portable_payload_path;
using qor::formats::model_bundle::check_model_manifest;
using ModelFileRecord = qor::formats::model_bundle::FileRecord;
using qor::formats::model_bundle::installed_path_key;
using qor::formats::model_bundle::is_cpu_model_runtime;
using ModelManifest = qor::formats::model_bundle::Manifest;

// The golden manifest and the checker must get this same key, otherwise even the unedited manifest
// would fail the publisherKeyId check. The bytes only need to be fixed, as nothing here signs with
// them.
const qor::Ed25519PublicKey kModelKey = [] {
  qor::Ed25519PublicKey k{};
  k.fill(7);
  return k;
}();

// One edit to the golden manifest and the sentence it must produce. The name also becomes part of
// the test's name, so it has to stay unique once spaces and punctuation have turned into
// underscores.
struct ModelRuleCase {
  std::string name;
  std::function<void(ModelManifest&)> change;
  std::string message;  // empty: still accepted
};

// All three fields have to move together. The runtime id decides which accelerator is demanded, so
// changing it alone is refused as a non-cpu package, and leaving the QNN runtime set is refused as
// a CPU package claiming one. Cases call this first and then spoil one field.
void as_cpu_package(ModelManifest& m) {
  m.runtime.id = "qor-face-restore";
  m.platform.accelerator = "cpu";
  m.platform.qnn_runtime = "";
}

// The digest is 64 hex digits and the size defaults to zero, so an added record passes the digest
// check and leaves the installedBytes total as it was. Only its path, or a size passed on purpose,
// can then cause an error.
ModelFileRecord payload(std::string path, std::uint64_t size = 0) { return {std::move(path), size, std::string(64, 'd')}; }

// Several fields share this sentence, so a case should spoil just one of them, or a failure won't
// show which check was missed. Blankness covers Unicode spaces such as U+3000 and control
// characters include U+0085, yet spaces around a real name are accepted.
const std::string kVersionRule = "package version, name, channel, or redistribution value is invalid";
const std::string kLicenseRule = "a complete model license record is required";
// Device families are limited by count, not by distinct values: 16 copies of "x" pass and 17 fail.
const std::string kMetadataRule = "runtime or platform compatibility metadata is invalid";
// Digits separated by single dots, so "0.20.7" passes while an empty value, a letter, or a dot at
// either end or doubled fails.
const std::string kAppVersionRule = "minimumAppVersion must be a dotted numeric version";

// Some cases break two rules to pin which is reported first: a missing QNN runtime wins over an
// http licence URL, and the accelerator check wins over an upper case runtime id. The inventory
// cases rely on the golden file order, with payload/model/weights.bin at index 1 and a file the
// manifest requires last, since pop_back must remove it. Reserved names ignore case and apply only
// directly under payload/. The "same installed file" path differs from the licence path as
// written, but loses its payload/ prefix on install and so lands on it.
std::vector<ModelRuleCase> rule_cases() {
  return {
      {"golden", [](ModelManifest&) {}, ""},
      {"format", [](ModelManifest& m) { m.format = "QorModel"; }, "unsupported qormodel format/version"},
      {"format version", [](ModelManifest& m) { m.format_version = 2; }, "unsupported qormodel format/version"},
      {"key id upper case", [](ModelManifest& m) { m.publisher_key_id = qor::test::ascii_uppercase(m.publisher_key_id); },
       "publisherKeyId does not match the signing key"},
      {"package id short", [](ModelManifest& m) { m.package_id = "qor-x"; }, ""},
      {"package id leading hyphen", [](ModelManifest& m) { m.package_id = "-qor"; }, "packageId must be lowercase kebab-case"},
      {"package id trailing hyphen", [](ModelManifest& m) { m.package_id = "qor-"; }, "packageId must be lowercase kebab-case"},
      {"package id double hyphen", [](ModelManifest& m) { m.package_id = "qor--x"; }, "packageId must be lowercase kebab-case"},
      {"package id upper case", [](ModelManifest& m) { m.package_id = "Qor-x"; }, "packageId must be lowercase kebab-case"},
      {"package id 65 bytes", [](ModelManifest& m) { m.package_id = std::string(65, 'a'); },
       "packageId must be lowercase kebab-case"},
      {"version space inside", [](ModelManifest& m) { m.package_version = "1.0 beta"; }, kVersionRule},
      {"version trailing space", [](ModelManifest& m) { m.package_version = "1.0 "; }, kVersionRule},
      {"name blank", [](ModelManifest& m) { m.name = " \u3000 "; }, kVersionRule},
      {"name padded", [](ModelManifest& m) { m.name = "  Sketch  "; }, ""},
      {"name 161 bytes", [](ModelManifest& m) { m.name = std::string(161, 'n'); }, kVersionRule},
      {"name control character", [](ModelManifest& m) { m.name = "Sk\u0085etch"; }, kVersionRule},
      {"channel 33 bytes", [](ModelManifest& m) { m.release_channel = std::string(33, 'c'); }, kVersionRule},
      {"redistribution empty", [](ModelManifest& m) { m.redistribution = ""; }, kVersionRule},
      {"os", [](ModelManifest& m) { m.platform.os = "linux"; },
       "qormodel v1 accepts only Windows ARM64 qualcomm-htp packages for this runtime"},
      {"cpu runtime on htp", [](ModelManifest& m) { m.runtime.id = "qor-face-restore"; },
       "qormodel v1 accepts only Windows ARM64 cpu packages for this runtime"},
      {"cpu runtime case differs", [](ModelManifest& m) { as_cpu_package(m); m.runtime.id = "Qor-face-restore"; },
       "qormodel v1 accepts only Windows ARM64 qualcomm-htp packages for this runtime"},
      {"cpu package", as_cpu_package, ""},
      {"cpu package claims qnn", [](ModelManifest& m) { as_cpu_package(m); m.platform.qnn_runtime = "2.31"; },
       "a CPU package must not claim a QNN runtime"},
      {"htp package without qnn before licence",
       [](ModelManifest& m) { m.platform.qnn_runtime = ""; m.license.source_url = "http://x"; },
       "an HTP package must name the QNN runtime it was compiled for"},
      {"licence name empty", [](ModelManifest& m) { m.license.name = ""; }, kLicenseRule},
      {"licence url http", [](ModelManifest& m) { m.license.source_url = "http://example.com/l"; }, kLicenseRule},
      {"licence url space", [](ModelManifest& m) { m.license.source_url = "https://example.com/a b"; }, kLicenseRule},
      {"licence url no-break space", [](ModelManifest& m) { m.license.source_url = "https://e.com/\u00a0"; }, kLicenseRule},
      {"licence url bare scheme", [](ModelManifest& m) { m.license.source_url = "https://"; }, ""},
      {"licence url 2049 bytes", [](ModelManifest& m) { m.license.source_url = "https://" + std::string(2041, 'a'); },
       kLicenseRule},
      {"licence file outside licenses", [](ModelManifest& m) { m.license.file = "payload/LICENSE"; }, kLicenseRule},
      {"licence file 8 bytes", [](ModelManifest& m) { m.license.file = "licenses"; }, kLicenseRule},
      {"licence file folder only", [](ModelManifest& m) { m.license.file = "licenses/"; },
       "unsafe path segment in \"licenses/\""},
      {"intake outside payload", [](ModelManifest& m) { m.intake_path = "intake.json"; },
       "intakePath must remain inside payload/"},
      {"runtime id upper case", [](ModelManifest& m) { m.runtime.id = "Qor-image"; }, kMetadataRule},
      {"runtime version plus", [](ModelManifest& m) { m.runtime.version = "1+2"; }, kMetadataRule},
      {"qnn 97 bytes", [](ModelManifest& m) { m.platform.qnn_runtime = std::string(97, 'q'); }, kMetadataRule},
      {"no device family", [](ModelManifest& m) { m.platform.device_families.clear(); }, kMetadataRule},
      {"17 device families", [](ModelManifest& m) { m.platform.device_families.assign(17, "x"); }, kMetadataRule},
      {"16 device families", [](ModelManifest& m) { m.platform.device_families.assign(16, "x"); }, ""},
      {"licence path not portable", [](ModelManifest& m) { m.license.file = "licenses/a:b"; },
       "non-portable Windows path segment in \"licenses/a:b\""},
      {"intake path climbs", [](ModelManifest& m) { m.intake_path = "payload/../x"; },
       "unsafe path segment in \"payload/../x\""},
      {"app version", [](ModelManifest& m) { m.minimum_app_version = "0.20.7"; }, ""},
      {"app version leading dot", [](ModelManifest& m) { m.minimum_app_version = ".1"; }, kAppVersionRule},
      {"app version trailing dot", [](ModelManifest& m) { m.minimum_app_version = "1."; }, kAppVersionRule},
      {"app version double dot", [](ModelManifest& m) { m.minimum_app_version = "1..2"; }, kAppVersionRule},
      {"app version letter", [](ModelManifest& m) { m.minimum_app_version = "1.2a"; }, kAppVersionRule},
      {"app version empty", [](ModelManifest& m) { m.minimum_app_version = ""; }, kAppVersionRule},
      {"file path unsafe", [](ModelManifest& m) { m.files.push_back(payload("/x")); },
       "unsafe absolute or non-portable path \"/x\""},
      {"reserved name upper case", [](ModelManifest& m) { m.files.push_back(payload("payload/.QORMODEL-INSTALL.JSON")); },
       "payload path is reserved for app install state: payload/.QORMODEL-INSTALL.JSON"},
      {"reserved partial", [](ModelManifest& m) { m.files.push_back(payload("payload/.qormodel-license-acceptance.json.partial")); },
       "payload path is reserved for app install state: payload/.qormodel-license-acceptance.json.partial"},
      {"reserved name one folder deeper",
       [](ModelManifest& m) { m.files.push_back(payload("payload/x/.qormodel-install.json")); }, ""},
      {"duplicate path", [](ModelManifest& m) { m.files.push_back(m.files[1]); },
       "duplicate manifest path payload/model/weights.bin"},
      {"case collision", [](ModelManifest& m) { m.files.push_back(payload("payload/Model/weights.bin")); },
       "manifest paths collide on a case-insensitive filesystem: payload/Model/weights.bin"},
      {"same installed file", [](ModelManifest& m) { m.files.push_back(payload("payload/licenses/LICENSE.txt")); },
       "manifest paths install to the same file: payload/licenses/LICENSE.txt"},
      {"digest upper case", [](ModelManifest& m) { m.files[1].sha256 = std::string(64, 'F'); }, ""},
      {"digest short", [](ModelManifest& m) { m.files[1].sha256 = std::string(63, 'a'); },
       "invalid SHA-256 for payload/model/weights.bin"},
      {"digest not hex", [](ModelManifest& m) { m.files[1].sha256 = std::string(63, 'a') + "g"; },
       "invalid SHA-256 for payload/model/weights.bin"},
      {"byte overflow", [](ModelManifest& m) { m.files.push_back(payload("payload/big", UINT64_MAX)); },
       "installed byte count overflow"},
      {"licence bytes not counted", [](ModelManifest& m) { m.installed_bytes = 115; },
       "installedBytes does not match payload inventory"},
      {"intake not listed", [](ModelManifest& m) { m.intake_path = "payload/other.json"; },
       "manifest intake or license file is absent from inventory"},
      {"licence not listed", [](ModelManifest& m) { m.files.pop_back(); },
       "manifest intake or license file is absent from inventory"},
  };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// ModelRuleCase. Without it a failing case would be shown as raw bytes instead of its name.
void PrintTo(const ModelRuleCase& c, std::ostream* os) { *os << c.name; }

class ModelManifestRules : public testing::TestWithParam<ModelRuleCase> {};

// The manifest is built anew for each case, so no edit carries over into another.
TEST_P(ModelManifestRules, GiveTheirSentenceInOrder) {
  ModelManifest m = qor::test::golden_model_manifest(kModelKey);
  GetParam().change(m);
  auto checked = check_model_manifest(m, kModelKey);
  if (GetParam().message.empty()) {
    // The streamed text is evaluated only when the expectation fails, so error() is not read from
    // a successful result.
    EXPECT_TRUE(checked) << checked.error().message;
  } else {
    // ASSERT rather than EXPECT, because the next line reads error(), which needs a failed result.
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(ModelManifest, ModelManifestRules, testing::ValuesIn(rule_cases()),
                         [](const testing::TestParamInfo<ModelRuleCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores here, and
                           // aborts on duplicates. "licence url 2049 bytes" becomes
                           // licence_url_2049_bytes.
                           std::string name;
                           // The cast matters because isalnum is undefined for negative char
                           // values.
                           for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

struct PathCase {
  std::string path;
  std::string message;  // empty: portable
};

TEST(ModelManifest, PortablePathRulesQuoteThePathWithEscapes) {
  const std::vector<PathCase> cases = {
      {"payload/a/b.bin", ""},
      {"payload//b", "unsafe path segment in \"payload//b\""},
      {"payload/./b", "unsafe path segment in \"payload/./b\""},
      {"payload/../b", "unsafe path segment in \"payload/../b\""},
      {"payload/b/", "unsafe path segment in \"payload/b/\""},
      {"", "unsafe absolute or non-portable path \"\""},
      {"C:x", "unsafe absolute or non-portable path \"C:x\""},
      {"/x", "unsafe absolute or non-portable path \"/x\""},
      {"\\x", "unsafe absolute or non-portable path \"\\\\x\""},
      {"a\\b", "unsafe absolute or non-portable path \"a\\\\b\""},
      {"payload/con.txt", "reserved Windows path segment in \"payload/con.txt\""},
      {"payload/LPT9", "reserved Windows path segment in \"payload/LPT9\""},
      {"payload/com1.tar.gz", "reserved Windows path segment in \"payload/com1.tar.gz\""},
      {"payload/com0", ""},
      {"payload/.con", ""},
      {"payload/console", ""},
      {"payload/a ", "non-portable Windows path segment in \"payload/a \""},
      {"payload/a./b", "non-portable Windows path segment in \"payload/a./b\""},
      {"payload/" + std::string(256, 'a'), "non-portable Windows path segment in \"payload/" + std::string(256, 'a') + "\""},
      {"payload/" + std::string(255, 'a'), ""},
      {"payload/a\"b\tc", "non-portable Windows path segment in \"payload/a\\\"b\\tc\""},
      {"payload/a\r\n", "non-portable Windows path segment in \"payload/a\\r\\n\""},
      {"payload/x\x01y", "non-portable Windows path segment in \"payload/x\\u{1}y\""},
      {"payload/x\u0085y", "non-portable Windows path segment in \"payload/x\\u{85}y\""},
      {"payload/x\xffy", "non-portable Windows path segment in \"payload/x\\xffy\""},
      {"payload/a|b", "non-portable Windows path segment in \"payload/a|b\""},
      {"payload/\u00e9t\u00e9", ""},
      // Segments are judged one at a time, each by its form before its name; empty and dot
      // segments anywhere come first.
      {"nul/a.", "reserved Windows path segment in \"nul/a.\""},
      {"payload/nul.", "non-portable Windows path segment in \"payload/nul.\""},
      {"payload/aux/../x", "unsafe path segment in \"payload/aux/../x\""},
  };
  for (const PathCase& c : cases) {
    auto checked = check_portable_payload_path(c.path);
    if (c.message.empty()) {
      EXPECT_TRUE(checked) << c.path << ": " << checked.error().message;
    } else {
      // A path wrongly accepted ends the whole loop here, leaving later cases unchecked, whereas a
      // wrong message is recorded and the loop goes on.
      ASSERT_FALSE(checked) << c.path;
      EXPECT_EQ(checked.error().message, c.message);
    }
  }
}

// The key is what shows that two manifest paths would install to one file, so its exact folding
// decides which packages are refused as colliding.
TEST(ModelManifest, KnowsItsCpuRuntimesAndLowerCasesInstalledPathKeys) {
  for (const char* id : {"qor-caption-llm", "qor-face-restore", "qor-image-utility", "qor-image-classifier"}) {
    EXPECT_TRUE(is_cpu_model_runtime(id)) << id;
  }
  EXPECT_FALSE(is_cpu_model_runtime("qor-image-control"));
  // Runtime ids match by exact case, so a differently cased CPU id is treated as an HTP runtime.
  EXPECT_FALSE(is_cpu_model_runtime("QOR-CAPTION-LLM"));
  EXPECT_EQ(installed_path_key("payload/Model/W.bin"), "model/w.bin");
  // The prefix is matched before lower-casing and by exact case, so "Payload/" is kept and merely
  // folded.
  EXPECT_EQ(installed_path_key("Payload/A"), "payload/a");
  // Just one leading "payload/" is removed, which gives this path the same key as "Payload/A"
  // above.
  EXPECT_EQ(installed_path_key("payload/payload/A"), "payload/a");
  // Folding covers ASCII letters only, so the accented capital stays as it is.
  EXPECT_EQ(installed_path_key("licenses/\u00c9"), "licenses/\u00c9");
}

}  // namespace
