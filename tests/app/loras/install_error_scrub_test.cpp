// Install and uninstall error texts: what names a path, a store entry or the managed root is
// replaced; the store's own sentences pass unchanged.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/loras/install_error_scrub.hpp"
#include "core/text.hpp"
#include "support/ascii_case.hpp"
#include "support/temp_dir.hpp"

namespace qor::test {
namespace {

namespace fs = std::filesystem;

// Runs error sentences through scrub_lora_install_error and checks that each is either replaced as
// a whole by the fixed text or returned untouched. The first list must be replaced, the second
// must pass, and both use the same managed root. A new rule has to satisfy both lists, since the
// second holds near misses.
TEST(LoraReview, ErrorTextsNamingAPathOrAStoreEntryAreScrubbed) {
  TempDir dir;
  const fs::path root = dir / "data/managed-loras";
  // The root in capitals checks that it is recognised whatever its case.
  const std::string upper_root = test::ascii_uppercase(root.native());
  // The row with the root has no blank before it, so its first slash follows a letter, as in
  // "and/or", which has to pass.
  for (const std::string& text : std::vector<std::string>{
           "could not open d:/data",
           "could not open C:\\Users\\x",
           "share \\\\server\\x unavailable",
           "see https://example.com",
           "entry .staging-ink-wash-41 is busy",
           "entry .Repair-Current-ink is busy",
           "entry .uninstall-pending-ink is busy",
           "C:\\AIQORVANE\\MANAGED-LORAS is locked",
           "entry in" + upper_root + " is locked",
           "open /home/a/x.qorlora: No such file or directory",
           "path=/srv/x",
       }) {
    EXPECT_EQ(app::loras::scrub_lora_install_error(text, root), app::loras::kLoraInstallScrubbed) << text;
  }
  // Slashes and colons alone are no reason to scrub: "factors/0.a.fp16" is a relative name and
  // "1:2" is no drive.
  for (const std::string& text : std::vector<std::string>{
           "The LoRA package is too large.",
           "installed LoRA file is absent: factors/0.a.fp16",
           "The managed LoRA entry could not be moved safely (Windows error 183).",
           "The managed LoRA entry is redirected or unsafe.",
           "The managed LoRA staging entry could not be created safely.",
           "A managed LoRA child is redirected or unsafe.",
           "The managed LoRA entry changed before cleanup.",
           "The selected LoRA package changed during review. Choose it again.",
           "The LoRA-package review expired. Choose it again.",
           "Choose the original LoRA package whose filename created this recovery entry.",
           "The selected managed LoRA is missing or unsafe.",
           "Select a valid installed LoRA.",
           "Ink Wash.qorlora is already installed.",
           "Ratio 1:2 and/or 50 / 50",
       }) {
    EXPECT_EQ(app::loras::scrub_lora_install_error(text, root), text);
  }
}

}  // namespace
}  // namespace qor::test
