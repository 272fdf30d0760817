/*
 * Takes a valid LoRA manifest, spoils it in one way at a time and compares the checker's answer
 * with an exact message. A table holds the edits and their expected outcomes, and two tests walk
 * it: one runs the whole manifest check with the signing key, the other runs the shared rules on a
 * pack definition made from the same edited manifest and compares the two answers. As only the
 * first broken rule is reported, the expected messages also fix the order of the rules. A last
 * test covers the byte count worked out from a tensor's dtype and shape.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "formats/lora/lora_manifest.hpp"
#include "formats/lora_fixture.hpp"
#include "support/ascii_case.hpp"
#include "support/error_text.hpp"

namespace {

using namespace qor::formats;
using lora_bundle::Manifest;
using qor::test::add_factor_files;
using qor::test::lora_factor;

// A fixed key made by formula, with bytes 1, 8, 15 and so on, so that runs are repeatable. Nothing
// in these tests signs with it; it is the key the manifest's publisher key id has to agree with.
const qor::Ed25519PublicKey kKey = [] {
  qor::Ed25519PublicKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return key;
}();

// 8 * 2^30 bytes, the largest installed size that still passes; one byte more is refused.
constexpr std::uint64_t k8GiB = 8589934592ULL;

// Turns success into a word, so that one string comparison covers accepted and refused manifests
// alike.
std::string outcome(const qor::Status& status) { return status ? std::string("passes") : qor::test::text_of(status); }

// A URL of exactly `bytes` bytes.
std::string url_of(std::size_t bytes) {
  // The prefix is 20 bytes long, so 2048 gives 2028 letters after it. `bytes` must be at least 20,
  // because the subtraction is unsigned and would wrap to a huge length.
  std::string url = "https://example.com/";
  return url + std::string(bytes - url.size(), 'a');
}

// Points both URLs at nothing, as a converted or local package may.
void empty_urls(Manifest& m) {
  // Both are cleared because the source and the licence have separate rules; leaving one filled
  // would test only half of the exception.
  m.source.url.clear();
  m.license.source_url.clear();
}

struct Case {
  // Free text, unlike the names of a parameterized test, because it is only printed when a
  // comparison fails.
  std::string name;
  // Edits a fresh valid manifest. Where a change would upset a second rule that is checked
  // earlier, the edit has to mend that as well, or the wrong message comes back.
  std::function<void(Manifest&)> change;
  std::string expected;  // "passes" or the message
};

// One message stands for several rules, so a case that expects it shows that the group refused the
// manifest, and the case name says which rule was meant.
const std::string kIdentity = "LoRA identity, version, channel, or redistribution is invalid";
const std::string kShape = "LoRA compatibility shape does not match its format version";
const std::string kModels = "compatible image-model contracts are invalid or duplicated";
const std::string kSource = "exact upstream LoRA source metadata is required";
const std::string kLicense = "the exact LoRA license and source are required";
const std::string kTriggers = "LoRA triggers are invalid or duplicated";
const std::string kScale = "LoRA scale range is invalid";
// The message ends with the target of the factor at fault, so the cases that use it must edit the
// fixture's first factor.
const std::string kContract = "LoRA factor contract is invalid for blocks.0.attn";
const std::string kFactorPaths = "factor paths must be unique payload/factors/*.fp16 entries";
const std::string kTotal = "installedBytes does not match the bounded LoRA inventory";

// Limits are tested in pairs where possible, the last accepted value beside the first refused one,
// such as 64 and 65 bytes for the id. A new case needs the message of the first rule it breaks.
const std::vector<Case>& manifest_cases() {
  static const std::vector<Case> cases = {
      {"the valid manifest", [](Manifest&) {}, "passes"},
      // Format and key come first.
      {"format version 3", [](Manifest& m) { m.format_version = 3; }, "unsupported qorlora format/version"},
      {"format name in capitals", [](Manifest& m) { m.format = "QORLORA"; }, "unsupported qorlora format/version"},
      {"upper-case publisher key id",
       [](Manifest& m) { m.publisher_key_id = qor::test::ascii_uppercase(m.publisher_key_id); },
       "publisherKeyId does not match the signing key"},
      // Identity.
      {"lora id with a capital", [](Manifest& m) { m.lora_id = "Ink-wash"; }, kIdentity},
      {"lora id with a leading hyphen", [](Manifest& m) { m.lora_id = "-ink"; }, kIdentity},
      {"lora id with a trailing hyphen", [](Manifest& m) { m.lora_id = "ink-"; }, kIdentity},
      {"lora id with two hyphens", [](Manifest& m) { m.lora_id = "ink--wash"; }, kIdentity},
      {"lora id of 64 bytes", [](Manifest& m) { m.lora_id = "i9-" + std::string(61, 'k'); }, "passes"},
      {"lora id of 65 bytes", [](Manifest& m) { m.lora_id = std::string(65, 'k'); }, kIdentity},
      {"lora version with a space", [](Manifest& m) { m.lora_version = "1.2 beta"; }, kIdentity},
      {"display name of 160 bytes between spaces",
       [](Manifest& m) { m.display_name = "  " + std::string(160, 'n') + " \xe3\x80\x80"; }, "passes"},
      {"display name of 161 bytes", [](Manifest& m) { m.display_name = std::string(161, 'n'); }, kIdentity},
      {"display name with a tab inside", [](Manifest& m) { m.display_name = "Ink\tWash"; }, kIdentity},
      {"unknown release channel", [](Manifest& m) { m.release_channel = "beta"; }, kIdentity},
      {"blank redistribution", [](Manifest& m) { m.redistribution = " "; }, kIdentity},
      // Model bindings.
      {"version 1 with one model",
       [](Manifest& m) {
         m.format_version = 1;
         // The binding moves from the list to the single field. It must be copied before the list
         // is cleared, as the element is gone afterwards.
         m.compatible_model = m.compatible_models[0];
         m.compatible_models.clear();
       },
       "passes"},
      {"version 1 with a model and a list",
       [](Manifest& m) {
         // The list is left filled on purpose: version 1 takes the single model alone, and both
         // together are a shape error.
         m.format_version = 1;
         m.compatible_model = m.compatible_models[0];
       },
       kShape},
      {"version 2 with no model", [](Manifest& m) { m.compatible_models.clear(); }, kShape},
      {"version 2 with 17 models",
       [](Manifest& m) {
         m.compatible_models.clear();
         // The ids differ, so the count of 17 is at fault and not a duplicate.
         for (int i = 0; i < 17; ++i) m.compatible_models.push_back({"model-" + std::to_string(i), "c", ""});
       },
       kShape},
      {"version 2 with a single model as well", [](Manifest& m) { m.compatible_model = m.compatible_models[0]; },
       kShape},
      {"two models with one id", [](Manifest& m) { m.compatible_models.push_back(m.compatible_models[0]); }, kModels},
      {"upper-case graph fingerprint",
       [](Manifest& m) { m.compatible_models[0].graph_fingerprint = std::string(64, 'F'); }, kModels},
      {"contract id of 97 bytes",
       [](Manifest& m) { m.compatible_models[0].lora_contract_id = std::string(97, 'c'); }, kModels},
      {"runtime id with an underscore", [](Manifest& m) { m.runtime.id = "qor_torch"; },
       "runtime compatibility is invalid"},
      // Source and licence URLs, strict and relaxed.
      {"converted and license-dependent without URLs",
       [](Manifest& m) {
         // Channel and terms together allow the URLs to be empty. The two cases after the next one
         // change one half of the pair each and are refused.
         m.release_channel = "converted";
         m.redistribution = "license-dependent";
         empty_urls(m);
       },
       "passes"},
      {"local-test and prohibited-local-use without URLs",
       [](Manifest& m) {
         // The second pair that lifts the URL requirement.
         m.release_channel = "local-test";
         m.redistribution = "prohibited-local-use";
         empty_urls(m);
       },
       "passes"},
      {"converted with other terms and no source URL",
       [](Manifest& m) {
         // The channel alone is not enough; with other terms the source URL is required again, and
         // that message comes before the licence's.
         m.release_channel = "converted";
         m.redistribution = "personal use";
         empty_urls(m);
       },
       kSource},
      {"stable and license-dependent without URLs",
       [](Manifest& m) {
         // The channel keeps the fixture's value, so the terms alone do not lift the requirement
         // either.
         m.redistribution = "license-dependent";
         empty_urls(m);
       },
       kSource},
      {"relaxed pair with a plain-text source URL",
       [](Manifest& m) {
         m.release_channel = "converted";
         m.redistribution = "license-dependent";
         m.source.url = "http://example.com/ink";
       },
       kSource},
      {"scheme in capitals", [](Manifest& m) { m.source.url = "HTTPS://example.com/ink"; }, kSource},
      {"space in the URL", [](Manifest& m) { m.source.url = "https://example.com/i k"; }, kSource},
      {"tab in the URL", [](Manifest& m) { m.source.url = "https://example.com/\tk"; }, kSource},
      {"no-break space in the URL", [](Manifest& m) { m.source.url = "https://example.com/\xc2\xa0"; }, kSource},
      {"URL of 2048 bytes", [](Manifest& m) { m.source.url = url_of(2048); }, "passes"},
      {"URL of 2049 bytes", [](Manifest& m) { m.source.url = url_of(2049); }, kSource},
      {"source of no bytes", [](Manifest& m) { m.source.bytes = 0; }, kSource},
      {"upper-case source digest", [](Manifest& m) { m.source.sha256 = std::string(64, 'A'); }, kSource},
      {"strict licence without URL", [](Manifest& m) { m.license.source_url.clear(); }, kLicense},
      {"licence text elsewhere", [](Manifest& m) { m.license.file = "payload/license.txt"; }, kLicense},
      // Triggers.
      {"triggers differing in case", [](Manifest& m) { m.triggers = {"ink", "Ink"}; }, "passes"},
      {"two equal triggers", [](Manifest& m) { m.triggers = {"ink", "ink"}; }, kTriggers},
      {"17 triggers", [](Manifest& m) { m.triggers.assign(17, ""); },
       "a LoRA may declare no more than 16 triggers"},
      {"trigger with a control character", [](Manifest& m) { m.triggers = {"in\x7fk"}; }, kTriggers},
      {"no trigger, not on by default",
       [](Manifest& m) {
         m.triggers.clear();
         // Needed along with the empty list, because a default of on with no trigger to use is
         // refused, as the next case shows.
         m.use_trigger_by_default = false;
       },
       "passes"},
      {"no trigger, on by default", [](Manifest& m) { m.triggers.clear(); },
       "Use Trigger cannot default on when no trigger is registered"},
      // Scale.
      {"scale 0, 0, 4", [](Manifest& m) { m.scale = {0.0, 0.0, 4.0}; }, "passes"},
      {"scale minimum of negative zero", [](Manifest& m) { m.scale.minimum = -0.0; }, "passes"},
      {"scale maximum just above 4", [](Manifest& m) { m.scale.maximum = std::nextafter(4.0, 5.0); }, kScale},
      {"default below the minimum", [](Manifest& m) { m.scale = {0.5, 1.0, 2.0}; }, kScale},
      {"NaN default", [](Manifest& m) { m.scale.default_scale = std::nan(""); }, kScale},
      // Rank class and factors.
      {"rank class 1024", [](Manifest& m) { m.rank_class = 1024; }, "passes"},
      {"rank class 1025", [](Manifest& m) { m.rank_class = 1025; }, "LoRA rankClass is out of range"},
      {"rank class 0", [](Manifest& m) { m.rank_class = 0; }, "LoRA rankClass is out of range"},
      {"no factor", [](Manifest& m) { m.factors.clear(); }, "LoRA factor count is out of range"},
      {"two factors with one target", [](Manifest& m) { m.factors.push_back(lora_factor("blocks.0.attn", "1")); },
       "LoRA factor targets are invalid or duplicated"},
      {"rank 16 under rank class 8",
       [](Manifest& m) {
         // A factor's rank may not exceed the class of the manifest, and 16 is above 8.
         m.rank_class = 8;
         m.factors[0].rank = 16;
       },
       kContract},
      {"alpha 0", [](Manifest& m) { m.factors[0].alpha = 0.0; }, kContract},
      {"negative alpha", [](Manifest& m) { m.factors[0].alpha = -1.0; }, kContract},
      {"infinite alpha", [](Manifest& m) { m.factors[0].alpha = INFINITY; }, kContract},
      {"NaN alpha", [](Manifest& m) { m.factors[0].alpha = std::nan(""); }, kContract},
      {"subnormal alpha", [](Manifest& m) { m.factors[0].alpha = std::numeric_limits<double>::denorm_min(); },
       "passes"},
      {"lower-case source dtype", [](Manifest& m) { m.factors[0].source_dtype = "bf16"; }, kContract},
      {"FP32 runtime dtype", [](Manifest& m) { m.factors[0].runtime_dtype = "FP32"; }, kContract},
      {"unknown normalization", [](Manifest& m) { m.factors[0].normalization = "scaled"; }, kContract},
      {"rank unlike the first tensor's rows", [](Manifest& m) { m.factors[0].a.shape[0] = 4; },
       "LoRA rank shape is invalid for blocks.0.attn"},
      {"extension in capitals", [](Manifest& m) { m.factors[0].a.path = "payload/factors/0.a.FP16"; }, kFactorPaths},
      {"tensor outside the factor folder", [](Manifest& m) { m.factors[0].b.path = "payload/0.b.fp16"; },
       kFactorPaths},
      {"two factors sharing a tensor",
       [](Manifest& m) {
         m.factors.push_back(lora_factor("blocks.1.attn", "1"));
         // Paths have to be unique across factors and across both sides, so the second tensor of
         // one factor may not reuse the first tensor of another.
         m.factors[1].b.path = m.factors[0].a.path;
       },
       kFactorPaths},
      {"climbing tensor path", [](Manifest& m) { m.factors[0].a.path = "payload/factors/../0.a.fp16"; },
       "unsafe path segment in \"payload/factors/../0.a.fp16\""},
      {"tensor 262145 wide",
       [](Manifest& m) {
         // This width and the one below are each one above the limit of 262144.
         m.factors[0].a.shape[1] = 262145;
         m.factors[0].b.shape[0] = 262145;
       },
       "factor tensor shape is out of range"},
      // The file list.
      {"licence listed twice", [](Manifest& m) { m.files.push_back(m.files[0]); },
       "duplicate or case-colliding LoRA path payload/LICENSE.txt"},
      {"declared tensors differing only in case",
       [](Manifest& m) {
         m.factors.push_back(lora_factor("blocks.1.attn", "1"));
         // The path is changed before the files are added, so the file list carries the same
         // spelling as the factor. The two paths differ as strings and so pass the uniqueness rule
         // for factors; it is the file list that refuses them, because they would collide where
         // file names ignore case.
         m.factors[1].a.path = "payload/factors/0.A.fp16";
         add_factor_files(m, m.factors[1]);
       },
       "duplicate or case-colliding LoRA path payload/factors/0.A.fp16"},
      {"listed path unlike the declared one in case", [](Manifest& m) { m.files[0].path = "payload/license.txt"; },
       "unexpected LoRA payload file payload/license.txt"},
      {"unsafe listed path", [](Manifest& m) { m.files[0].path = "/payload/LICENSE.txt"; },
       "unsafe absolute or non-portable path \"/payload/LICENSE.txt\""},
      {"upper-case file digest", [](Manifest& m) { m.files[1].sha256 = std::string(64, 'A'); },
       "invalid SHA-256 for payload/factors/0.a.fp16"},
      {"missing tensor file", [](Manifest& m) { m.files.pop_back(); },
       "LoRA manifest is missing a license or factor payload"},
      {"tensor file of the wrong size",
       [](Manifest& m) {
         m.files[1].size += 2;
         // The total is raised by the same 2 bytes, so it still agrees with the list and the fault
         // left is a size that does not follow from the shape.
         m.installed_bytes += 2;
       },
       "factor byte count does not match shape: payload/factors/0.a.fp16"},
      {"sizes past 64 bits", [](Manifest& m) { m.files[0].size = UINT64_MAX; }, "installed LoRA byte count overflow"},
      {"installedBytes one short", [](Manifest& m) { --m.installed_bytes; }, kTotal},
      {"files of exactly 8 GiB",
       [](Manifest& m) {
         // The two tensors take 1024 bytes each, so the licence gets the remaining 8589932544 and
         // the sum is exactly 8 GiB.
         m.files[0].size = k8GiB - 2048;
         m.installed_bytes = k8GiB;
       },
       "passes"},
      {"files of 8 GiB and one byte",
       [](Manifest& m) {
         m.files[0].size = k8GiB - 2047;
         // The total is the true sum, 8589934593, so it is the bound that refuses it and not a
         // mismatch.
         m.installed_bytes = k8GiB + 1;
       },
       kTotal},
  };
  return cases;
}

TEST(LoraManifest, EachRuleGivesItsMessageInOrder) {
  for (const Case& c : manifest_cases()) {
    // Built anew for each case, so an edit cannot leak into the next one.
    Manifest m = qor::test::valid_lora_manifest(kKey);
    c.change(m);
    // The case name is printed with a failure, since the loop gives no other hint of where it
    // stopped matching.
    EXPECT_EQ(outcome(check_lora_manifest_inventory(m, kKey)), c.expected) << c.name;
  }
}

TEST(LoraManifest, APackDefinitionIsHeldToTheSharedRules) {
  const Manifest m = qor::test::valid_lora_manifest(kKey);
  PackDefinition pack = qor::test::pack_definition_of(m);
  EXPECT_EQ(outcome(validate_lora_manifest(pack)), "passes");
  // The pack definition has no format rule of its own ahead of the others, so version 3 shows up
  // as an identity error here, while the whole manifest reports an unsupported format.
  pack.format_version = 3;
  EXPECT_EQ(outcome(validate_lora_manifest(pack)), kIdentity);
  pack.format_version = 1;
  // The definition still lists its models, and version 1 does not allow that.
  EXPECT_EQ(outcome(validate_lora_manifest(pack)), kShape);

  // Every shared rule runs the same on the pack definition as within the manifest.
  for (const Case& c : manifest_cases()) {
    Manifest changed = m;
    c.change(changed);
    // The same edited manifest goes through both checks, whole and shared, so the two answers can
    // be compared directly.
    const std::string whole = outcome(check_lora_manifest_inventory(changed, kKey));
    const std::string shared = outcome(validate_lora_manifest(qor::test::pack_definition_of(changed)));
    if (whole == "passes") {
      // The shared rules may not be stricter than the whole check: what passes there has to pass
      // here.
      EXPECT_EQ(shared, "passes") << c.name;
    } else if (shared != "passes" && changed.format_version != 3) {
      // Both failed, so the messages must agree. Nothing is compared when only the whole check
      // fails, as for the key id or the file list, which the pack definition is not judged on.
      // Version 3 is left out because the two checks word it differently, as shown above.
      EXPECT_EQ(shared, whole) << c.name;
    }
  }
}

TEST(LoraManifest, FactorTensorBytesFollowTheDtypeAndShape) {
  // The width of 262144 is the largest accepted; the last check below goes one past it.
  const FactorTensor tensor{"payload/factors/t.fp16", {1024, 262144}};
  // 1024 * 262144 is 268435456 elements, so two bytes each give 536870912. The `ULL` factor comes
  // first to keep the product in 64 bits.
  EXPECT_EQ(*check_factor_tensor_shape(tensor, "FP16"), 2ULL * 1024 * 262144);
  EXPECT_EQ(*check_factor_tensor_shape(tensor, "BF16"), 2ULL * 1024 * 262144);
  // Four bytes an element double that to 1073741824.
  EXPECT_EQ(*check_factor_tensor_shape(tensor, "FP32"), 4ULL * 1024 * 262144);
  EXPECT_EQ(check_factor_tensor_shape(tensor, "INT8").error().message, "unsupported factor dtype INT8");
  // A zero dimension is out of range, so an empty tensor is an error and not a count of 0 bytes.
  EXPECT_EQ(check_factor_tensor_shape({"p", {0, 8}}, "FP16").error().message, "factor tensor shape is out of range");
  EXPECT_EQ(check_factor_tensor_shape({"p", {8, 262145}}, "FP16").error().message,
            "factor tensor shape is out of range");
}

}  // namespace
