// qor-lora-devkit as a developer runs it: a key, the same source packed twice, and the packages
// inspected with and without the key among the trusted ones.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "devkit/lora_devkit_run.hpp"
#include "formats/lora/lora_writer.hpp"
#include "formats/lora_package_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_entry_digest.hpp"

namespace qor::test {
namespace {

namespace fs = std::filesystem;

TEST(LoraDevkit, PacksOneSourceTwiceAlikeAndInspectsThePackage) {
  LoraSourceFixture f;
  const fs::path key = f.dir / "tool.key";
  const ProgramRun made = run_lora_devkit({"key", key.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(made.out.size(), 65u);
  const std::string key_id = made.out.substr(0, 64);

  const std::vector<std::string> inputs = {"pack", f.source.string(), f.pack_definition.string(), f.license.string(),
                                           key.string()};
  auto pack_to = [&](const fs::path& destination) {
    std::vector<std::string> args = inputs;
    args.push_back(destination.string());
    return run_lora_devkit(args);
  };
  const ProgramRun first = pack_to(f.dir / "first.qorlora");
  ASSERT_EQ(first.status, 0) << first.err;
  const ProgramRun second = pack_to(f.dir / "second.qorlora");
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(first.out, second.out);
  EXPECT_EQ(read_file(f.dir / "first.qorlora"), read_file(f.dir / "second.qorlora"));
  const std::string manifest_sha256 = sha256sum_of_zip_entry(f.dir / "first.qorlora", formats::kLoraManifestEntry);
  EXPECT_EQ(first.out, manifest_sha256 + "\n");

  const std::string expected_start = R"({"loraId":"ink-wash","manifestSha256":")" + manifest_sha256 +
                                     R"(","publisherKeyId":")" + key_id + R"(","publisherTrusted":)";
  const ProgramRun untrusted = run_lora_devkit({"inspect-package", (f.dir / "first.qorlora").string()});
  EXPECT_EQ(untrusted.status, 0) << untrusted.err;
  EXPECT_EQ(untrusted.out, expected_start + "false}\n");
  std::string upper = key_id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const ProgramRun trusted = run_lora_devkit({"inspect-package", (f.dir / "first.qorlora").string(), f.key_id, upper});
  EXPECT_EQ(trusted.status, 0) << trusted.err;
  EXPECT_EQ(trusted.out, expected_start + "true}\n");
}

TEST(LoraDevkit, AFailurePrintsItsMessageAloneAndExitsWithOne) {
  TempDir dir;
  const ProgramRun absent = run_lora_devkit({"inspect-package", (dir / "absent.qorlora").string()});
  EXPECT_EQ(absent.status, 1);
  EXPECT_EQ(absent.out, "");
  EXPECT_EQ(absent.err, "could not inspect LoRA package: No such file or directory\n");
  const ProgramRun bad_id = run_lora_devkit({"inspect-package", (dir / "absent.qorlora").string(), "not-a-key"});
  EXPECT_EQ(bad_id.status, 1);
  EXPECT_EQ(bad_id.err, "expected a 64-character hexadecimal key\n");
  // An input over its limit is a refusal too, never an abort: a pack definition of 8 MiB and a byte.
  const fs::path definition = dir / "pack.json";
  std::ofstream(definition).close();
  fs::resize_file(definition, formats::kMaxPackDefinitionBytes + 1);
  const ProgramRun too_large = run_lora_devkit({"pack", (dir / "source").string(), definition.string(),
                                                (dir / "LICENSE").string(), (dir / "tool.key").string(),
                                                (dir / "out.qorlora").string()});
  EXPECT_EQ(too_large.status, 1);
  EXPECT_EQ(too_large.out, "");
  EXPECT_EQ(too_large.err, "LoRA pack definition is missing, redirected, or too large\n");
  const ProgramRun usage = run_lora_devkit({"pack"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.err.rfind("usage: qor-lora-devkit key KEYFILE\n", 0), 0u);
}

}  // namespace
}  // namespace qor::test
