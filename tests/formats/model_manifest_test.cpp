#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "formats/model_manifest.hpp"
#include "formats/model_records.hpp"
#include "formats/model_fixture.hpp"
#include "formats/portable_path.hpp"

namespace {

using qor::formats::check_portable_payload_path;
using qor::formats::model_bundle::check_model_manifest;
using ModelFileRecord = qor::formats::model_bundle::FileRecord;
using qor::formats::model_bundle::installed_path_key;
using qor::formats::model_bundle::is_cpu_model_runtime;
using qor::formats::model_bundle::Manifest;

const qor::Ed25519PublicKey kKey = [] {
  qor::Ed25519PublicKey k{};
  k.fill(7);
  return k;
}();

struct ModelRuleCase {
  std::string name;
  std::function<void(Manifest&)> change;
  std::string message;  // empty: still accepted
};

void as_cpu_package(Manifest& m) {
  m.runtime.id = "qor-face-restore";
  m.platform.accelerator = "cpu";
  m.platform.qnn_runtime = "";
}

ModelFileRecord payload(std::string path, std::uint64_t size = 0) { return {std::move(path), size, std::string(64, 'd')}; }

const std::string kVersionRule = "package version, name, channel, or redistribution value is invalid";
const std::string kLicenseRule = "a complete model license record is required";
const std::string kMetadataRule = "runtime or platform compatibility metadata is invalid";
const std::string kAppVersionRule = "minimumAppVersion must be a dotted numeric version";

std::vector<ModelRuleCase> rule_cases() {
  return {
      {"golden", [](Manifest&) {}, ""},
      {"format", [](Manifest& m) { m.format = "QorModel"; }, "unsupported qormodel format/version"},
      {"format version", [](Manifest& m) { m.format_version = 2; }, "unsupported qormodel format/version"},
      {"key id upper case", [](Manifest& m) { m.publisher_key_id = qor::ascii_uppercase(m.publisher_key_id); },
       "publisherKeyId does not match the signing key"},
      {"package id short", [](Manifest& m) { m.package_id = "qor-x"; }, ""},
      {"package id leading hyphen", [](Manifest& m) { m.package_id = "-qor"; }, "packageId must be lowercase kebab-case"},
      {"package id trailing hyphen", [](Manifest& m) { m.package_id = "qor-"; }, "packageId must be lowercase kebab-case"},
      {"package id double hyphen", [](Manifest& m) { m.package_id = "qor--x"; }, "packageId must be lowercase kebab-case"},
      {"package id upper case", [](Manifest& m) { m.package_id = "Qor-x"; }, "packageId must be lowercase kebab-case"},
      {"package id 65 bytes", [](Manifest& m) { m.package_id = std::string(65, 'a'); },
       "packageId must be lowercase kebab-case"},
      {"version space inside", [](Manifest& m) { m.package_version = "1.0 beta"; }, kVersionRule},
      {"version trailing space", [](Manifest& m) { m.package_version = "1.0 "; }, kVersionRule},
      {"name blank", [](Manifest& m) { m.name = " \u3000 "; }, kVersionRule},
      {"name padded", [](Manifest& m) { m.name = "  Sketch  "; }, ""},
      {"name 161 bytes", [](Manifest& m) { m.name = std::string(161, 'n'); }, kVersionRule},
      {"name control character", [](Manifest& m) { m.name = "Sk\u0085etch"; }, kVersionRule},
      {"channel 33 bytes", [](Manifest& m) { m.release_channel = std::string(33, 'c'); }, kVersionRule},
      {"redistribution empty", [](Manifest& m) { m.redistribution = ""; }, kVersionRule},
      {"os", [](Manifest& m) { m.platform.os = "linux"; },
       "qormodel v1 accepts only Windows ARM64 qualcomm-htp packages for this runtime"},
      {"cpu runtime on htp", [](Manifest& m) { m.runtime.id = "qor-face-restore"; },
       "qormodel v1 accepts only Windows ARM64 cpu packages for this runtime"},
      {"cpu runtime case differs", [](Manifest& m) { as_cpu_package(m); m.runtime.id = "Qor-face-restore"; },
       "qormodel v1 accepts only Windows ARM64 qualcomm-htp packages for this runtime"},
      {"cpu package", as_cpu_package, ""},
      {"cpu package claims qnn", [](Manifest& m) { as_cpu_package(m); m.platform.qnn_runtime = "2.31"; },
       "a CPU package must not claim a QNN runtime"},
      {"htp package without qnn before licence",
       [](Manifest& m) { m.platform.qnn_runtime = ""; m.license.source_url = "http://x"; },
       "an HTP package must name the QNN runtime it was compiled for"},
      {"licence name empty", [](Manifest& m) { m.license.name = ""; }, kLicenseRule},
      {"licence url http", [](Manifest& m) { m.license.source_url = "http://example.com/l"; }, kLicenseRule},
      {"licence url space", [](Manifest& m) { m.license.source_url = "https://example.com/a b"; }, kLicenseRule},
      {"licence url no-break space", [](Manifest& m) { m.license.source_url = "https://e.com/\u00a0"; }, kLicenseRule},
      {"licence url bare scheme", [](Manifest& m) { m.license.source_url = "https://"; }, ""},
      {"licence url 2049 bytes", [](Manifest& m) { m.license.source_url = "https://" + std::string(2041, 'a'); },
       kLicenseRule},
      {"licence file outside licenses", [](Manifest& m) { m.license.file = "payload/LICENSE"; }, kLicenseRule},
      {"licence file 8 bytes", [](Manifest& m) { m.license.file = "licenses"; }, kLicenseRule},
      {"licence file folder only", [](Manifest& m) { m.license.file = "licenses/"; },
       "unsafe path segment in \"licenses/\""},
      {"intake outside payload", [](Manifest& m) { m.intake_path = "intake.json"; },
       "intakePath must remain inside payload/"},
      {"runtime id upper case", [](Manifest& m) { m.runtime.id = "Qor-image"; }, kMetadataRule},
      {"runtime version plus", [](Manifest& m) { m.runtime.version = "1+2"; }, kMetadataRule},
      {"qnn 97 bytes", [](Manifest& m) { m.platform.qnn_runtime = std::string(97, 'q'); }, kMetadataRule},
      {"no device family", [](Manifest& m) { m.platform.device_families.clear(); }, kMetadataRule},
      {"17 device families", [](Manifest& m) { m.platform.device_families.assign(17, "x"); }, kMetadataRule},
      {"16 device families", [](Manifest& m) { m.platform.device_families.assign(16, "x"); }, ""},
      {"licence path not portable", [](Manifest& m) { m.license.file = "licenses/a:b"; },
       "non-portable Windows path segment in \"licenses/a:b\""},
      {"intake path climbs", [](Manifest& m) { m.intake_path = "payload/../x"; },
       "unsafe path segment in \"payload/../x\""},
      {"app version", [](Manifest& m) { m.minimum_app_version = "0.20.7"; }, ""},
      {"app version leading dot", [](Manifest& m) { m.minimum_app_version = ".1"; }, kAppVersionRule},
      {"app version trailing dot", [](Manifest& m) { m.minimum_app_version = "1."; }, kAppVersionRule},
      {"app version double dot", [](Manifest& m) { m.minimum_app_version = "1..2"; }, kAppVersionRule},
      {"app version letter", [](Manifest& m) { m.minimum_app_version = "1.2a"; }, kAppVersionRule},
      {"app version empty", [](Manifest& m) { m.minimum_app_version = ""; }, kAppVersionRule},
      {"file path unsafe", [](Manifest& m) { m.files.push_back(payload("/x")); },
       "unsafe absolute or non-portable path \"/x\""},
      {"reserved name upper case", [](Manifest& m) { m.files.push_back(payload("payload/.QORMODEL-INSTALL.JSON")); },
       "payload path is reserved for app install state: payload/.QORMODEL-INSTALL.JSON"},
      {"reserved partial", [](Manifest& m) { m.files.push_back(payload("payload/.qormodel-license-acceptance.json.partial")); },
       "payload path is reserved for app install state: payload/.qormodel-license-acceptance.json.partial"},
      {"reserved name one folder deeper",
       [](Manifest& m) { m.files.push_back(payload("payload/x/.qormodel-install.json")); }, ""},
      {"duplicate path", [](Manifest& m) { m.files.push_back(m.files[1]); },
       "duplicate manifest path payload/model/weights.bin"},
      {"case collision", [](Manifest& m) { m.files.push_back(payload("payload/Model/weights.bin")); },
       "manifest paths collide on a case-insensitive filesystem: payload/Model/weights.bin"},
      {"same installed file", [](Manifest& m) { m.files.push_back(payload("payload/licenses/LICENSE.txt")); },
       "manifest paths install to the same file: payload/licenses/LICENSE.txt"},
      {"digest upper case", [](Manifest& m) { m.files[1].sha256 = std::string(64, 'F'); }, ""},
      {"digest short", [](Manifest& m) { m.files[1].sha256 = std::string(63, 'a'); },
       "invalid SHA-256 for payload/model/weights.bin"},
      {"digest not hex", [](Manifest& m) { m.files[1].sha256 = std::string(63, 'a') + "g"; },
       "invalid SHA-256 for payload/model/weights.bin"},
      {"byte overflow", [](Manifest& m) { m.files.push_back(payload("payload/big", UINT64_MAX)); },
       "installed byte count overflow"},
      {"licence bytes not counted", [](Manifest& m) { m.installed_bytes = 115; },
       "installedBytes does not match payload inventory"},
      {"intake not listed", [](Manifest& m) { m.intake_path = "payload/other.json"; },
       "manifest intake or license file is absent from inventory"},
      {"licence not listed", [](Manifest& m) { m.files.pop_back(); },
       "manifest intake or license file is absent from inventory"},
  };
}

void PrintTo(const ModelRuleCase& c, std::ostream* os) { *os << c.name; }

class ModelManifestRules : public testing::TestWithParam<ModelRuleCase> {};

TEST_P(ModelManifestRules, GiveTheirSentenceInOrder) {
  Manifest m = qor::test::golden_model_manifest(kKey);
  GetParam().change(m);
  auto checked = check_model_manifest(m, kKey);
  if (GetParam().message.empty()) {
    EXPECT_TRUE(checked) << checked.error().message;
  } else {
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(ModelManifest, ModelManifestRules, testing::ValuesIn(rule_cases()),
                         [](const testing::TestParamInfo<ModelRuleCase>& info) {
                           std::string name;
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
      ASSERT_FALSE(checked) << c.path;
      EXPECT_EQ(checked.error().message, c.message);
    }
  }
}

TEST(ModelManifest, CpuRuntimesAndInstalledPathKeys) {
  for (const char* id : {"qor-caption-llm", "qor-face-restore", "qor-image-utility", "qor-image-classifier"}) {
    EXPECT_TRUE(is_cpu_model_runtime(id)) << id;
  }
  EXPECT_FALSE(is_cpu_model_runtime("qor-image-control"));
  EXPECT_FALSE(is_cpu_model_runtime("QOR-CAPTION-LLM"));
  EXPECT_EQ(installed_path_key("payload/Model/W.bin"), "model/w.bin");
  EXPECT_EQ(installed_path_key("Payload/A"), "payload/a");
  EXPECT_EQ(installed_path_key("payload/payload/A"), "payload/a");
  EXPECT_EQ(installed_path_key("licenses/\u00c9"), "licenses/\u00c9");
}

}  // namespace
