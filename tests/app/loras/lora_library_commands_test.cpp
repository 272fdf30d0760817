// The LoRA library's commands over a real managed root: the listing and the per-model inventory,
// which take no admission, and verification and uninstall, which run under model maintenance and
// give back every hold whatever happens.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/loras/lora_commands.hpp"
#include "core/json_writer.hpp"
#include "formats/lora/lora_receipt.hpp"
#include "lora_library_commands_fixture.hpp"
#include "support/error_text.hpp"

namespace qor::test {
namespace {

namespace fs = std::filesystem;
namespace loras = app::loras;

// Turns success and failure into one comparable text, so a call that fails unexpectedly shows its
// message in the test output instead of stopping at a missing value.
std::string compact(const Result<json::Value>& r) { return r ? json::to_compact(*r) : "error: " + r.error().message; }

// Gives the manifest digest that prefixes a LoRA's runtime cache folders. Call it while the
// installation is still intact: on failure it records a test failure and returns an empty text,
// which would make the cache names built from it meaningless.
std::string digest_of(const fs::path& installation) {
  auto digest = formats::installed_lora_manifest_sha256(installation);
  EXPECT_TRUE(digest) << digest.error().message;
  return digest.value_or("");
}

// ---- listing and inventory ----

using LoraLibraryListing = LoraCommandsFixture;

TEST_F(LoraLibraryListing, ManagedLorasVerifyEveryInstallationInFullWithoutAnyHold) {
  store_.install("ink", bound_lora("ink", "Ink", 'i', "model-a"), std::string("Ink.qorlora"));
  store_.install("pen", bound_lora("pen", "Pen", 'p', "model-a"), std::string("pen.qorlora"));
  store_.damage("pen");
  // The hold stays in this variable until the test ends. A listing that asked for model
  // maintenance itself would be refused here, so its success shows that it needs no admission.
  auto meanwhile = coordinator_.acquire_model_maintenance();  // a maintenance operation runs meanwhile
  ASSERT_TRUE(meanwhile);

  auto listed = loras::get_managed_loras(services_);
  ASSERT_TRUE(listed) << listed.error().message;
  // A reference into the listing's own value, so listed must stay alive and unchanged while the
  // rows are read.
  const json::Array& rows = *listed->find("loras")->if_array();
  ASSERT_EQ(listed->if_object()->size(), 1u);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(json::to_compact(*rows[0].find("installationId")), R"("ink")");
  EXPECT_EQ(json::to_compact(*rows[0].find("verified")), "true");
  EXPECT_EQ(json::to_compact(*rows[0].find("files")), "3");
  EXPECT_EQ(json::to_compact(*rows[0].find("packageFileName")), R"("Ink.qorlora")");
  // The damaged installation keeps its row instead of vanishing from the listing. Its name is
  // replaced by a fixed text and the error member says which file failed, while the sound row
  // before it is unaffected.
  EXPECT_EQ(json::to_compact(*rows[1].find("name")), R"("LoRA Verification Required")");
  EXPECT_EQ(json::to_compact(*rows[1].find("error")), R"("installed LoRA file failed verification: factors/0.a.fp16")");
  EXPECT_TRUE(engine_->calls.empty());
}

// The managed root is itself a symlink to a real directory. The target exists and could be used,
// so the refusal comes from the redirection and not from a missing folder.
TEST_F(LoraLibraryListing, ManagedLorasReportARootThatCannotBePrepared) {
  fs::create_directories(store_.base / "outside");
  fs::create_directory_symlink(store_.base / "outside", store_.base / "linked");
  services_.managed_root = store_.base / "linked";
  EXPECT_EQ(text_of(loras::get_managed_loras(services_)), "The LoRA storage root is redirected or unsafe.");
}

struct RefusedInventory {
  std::string name;
  std::vector<std::string> models;
  std::string message;
};

// GoogleTest finds this overload through the namespace of the type and uses it to show the
// parameter. Without it the struct would be printed as raw bytes.
void PrintTo(const RefusedInventory& c, std::ostream* os) { *os << c.name; }

class LoraInventoryRefusal : public LoraCommandsFixture, public testing::WithParamInterface<RefusedInventory> {};

// An empty call list proves that the request is checked before the model list is fetched, so a bad
// id cannot cost an engine request.
TEST_P(LoraInventoryRefusal, InventoryIsRefusedBeforeTheEngineIsAsked) {
  EXPECT_EQ(text_of(loras::get_loras_for_models(services_, GetParam().models)), GetParam().message);
  EXPECT_TRUE(engine_->calls.empty());
}

constexpr const char* kCount = "Choose between 1 and 256 models for LoRA inventory.";

// 257 models is one more than the limit; the listing test below sends exactly 256 and is accepted.
// The last argument turns each case's name into the test's suffix, so the names must be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Requests, LoraInventoryRefusal,
    testing::Values(RefusedInventory{"NoModels", {}, kCount},
                    // The count is checked first, even when every id is malformed.
                    RefusedInventory{"TwoHundredFiftySevenModels", std::vector<std::string>(257, "a.b"), kCount},
                    RefusedInventory{"AnIdWithADot", {"model-a", "model.v1"}, "Select a valid installed model."},
                    RefusedInventory{"AnIdWithASpace", {"my model"}, "Select a valid installed model."},
                    RefusedInventory{"AnIdOf101Characters", {std::string(101, 'a')}, "Select a valid installed model."}),
    [](const testing::TestParamInfo<RefusedInventory>& info) { return info.param.name; });

// Tells two kinds of damage apart. A broken payload goes unnoticed because the inventory reads no
// payload, whereas a broken receipt removes the LoRA from the list, since nothing then says which
// models it fits.
TEST_F(LoraLibraryListing, InventoryListsEachRequestedModelOnceFromTheReceiptsAlone) {
  store_.install("ink", bound_lora("ink", "Ink", 'i', "model-a"), std::string("Ink.qorlora"));
  store_.install("pen", bound_lora("pen", "Pen", 'p', "model-a"), std::string("pen.qorlora"));
  store_.damage("pen");  // only its payload: the receipt still lists it
  store_.install("old", bound_lora("old", "Old", 'o', "model-a"), std::string("old.qorlora"));
  write_installed_file(store_ / "old/.qorlora-install.json", "{}");  // a damaged receipt: left out
  // 256 ids, all but one the same model.
  std::vector<std::string> models(255, "model-a");
  // Brings the request to 256 ids, the largest count allowed. The answer still has two entries,
  // because the repeated ids collapse into one.
  models.push_back("model-b");

  auto lists = loras::get_loras_for_models(services_, models);
  ASSERT_TRUE(lists) << lists.error().message;
  const json::Value& by_model = *lists->find("lorasByModel");
  ASSERT_EQ(by_model.if_object()->size(), 2u);
  std::vector<std::string> rows;
  for (const json::Value& row : *by_model.find("model-a")->if_array()) {
    // The sound "ink" is also reported as not verified: the inventory does not claim a check that
    // it has not made.
    rows.push_back(json::to_compact(*row.find("installationId")) + " " + json::to_compact(*row.find("verified")));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{R"("ink" false)", R"("pen" false)"}));
  // A requested model without LoRAs gets an empty list rather than a missing key, so a caller can
  // look up each id it asked for.
  EXPECT_EQ(json::to_compact(*by_model.find("model-b")), "[]");
  // One model list serves the whole request, however many ids it contains.
  EXPECT_EQ(engine_->calls, (std::vector<std::string>{"/api/models"}));
  EXPECT_TRUE(coordinator_free());
}

// In the first request model-a is fine, model-gone is not in the list and model-x has no contract.
// The error is the one for model-gone, so the models are judged in the order given and one failure
// rejects the whole request.
TEST_F(LoraLibraryListing, InventoryFailsWithTheFirstModelWhoseContractCannotBeRead) {
  EXPECT_EQ(text_of(loras::get_loras_for_models(services_, {"model-a", "model-gone", "model-x"})),
            "The compatible image model is not installed.");
  EXPECT_EQ(text_of(loras::get_loras_for_models(services_, {"model-x"})),
            "The compatible image model does not declare a signed LoRA contract.");
  // When the model list itself cannot be fetched, the engine's text reaches the caller unchanged.
  engine_->models = fail("The internal engine is not running. Restart AI Qor Studio.");
  EXPECT_EQ(text_of(loras::get_loras_for_models(services_, {"model-a"})),
            "The internal engine is not running. Restart AI Qor Studio.");
}

// ---- verification ----

using LoraVerify = LoraCommandsFixture;

// The manifest declares model-b before model-a. The lease must follow that order, so a lookup that
// sorted the models would take model-a and fail the comparison of calls.
TEST_F(LoraVerify, VerifyProvesTheFolderUnderTheLeaseOfItsFirstDeclaredModel) {
  LoraPackageFixture package = bound_lora("ink", "Ink", 'i', "model-b");
  package.manifest.compatible_models.push_back({"model-a", "custom-contract-v1", std::string(64, 'e')});
  store_.install("ink", package, std::string("Ink.qorlora"));

  auto verified = loras::verify_installed_lora(services_, "ink");
  EXPECT_EQ(compact(verified), R"({"files":3,"installationId":"ink","installedBytes":)" +
                                   std::to_string(package.manifest.installed_bytes) +
                                   R"(,"loraId":"ink","name":"Ink","ok":true,"version":")" +
                                   package.manifest.lora_version + "\"}");
  // Just two requests: the lease key comes from the installed manifest, so verification does not
  // need the engine's model list.
  EXPECT_EQ(engine_->calls, (std::vector<std::string>{lease_begin("model-b"), kLeaseEnd}));
  EXPECT_TRUE(coordinator_free());
}

// The payload is damaged after the install, so the receipt can still name model-a for the lease.
// The failure appears under that lease, and the end call must follow it all the same.
TEST_F(LoraVerify, AFolderThatFailsVerificationGivesItsTextAndReleasesEveryHold) {
  store_.install("ink", bound_lora("ink", "Ink", 'i', "model-a"), std::string("Ink.qorlora"));
  store_.damage("ink");
  EXPECT_EQ(text_of(loras::verify_installed_lora(services_, "ink")),
            "installed LoRA file failed verification: factors/0.a.fp16");
  EXPECT_EQ(engine_->calls, (std::vector<std::string>{lease_begin("model-a"), kLeaseEnd}));
  EXPECT_TRUE(coordinator_free());
}

// A receipt whose manifest declares no model never verifies (the manifest rules refuse it), so
// the refusal before admission is reached only through the lookup's own failures.
TEST_F(LoraVerify, VerifyRefusesAMissingOrMalformedIdWithoutTakingAnyHold) {
  // The two refusals have different causes: "gone" is a well-formed id with no folder behind it,
  // while "-a" breaks the rules for ids. Neither reaches the engine, because the lease key could
  // only come from an installation that was found.
  EXPECT_EQ(text_of(loras::verify_installed_lora(services_, "gone")), "The selected managed LoRA is missing or unsafe.");
  EXPECT_EQ(text_of(loras::verify_installed_lora(services_, "-a")), "Select a valid installed LoRA.");
  EXPECT_TRUE(engine_->calls.empty());
  EXPECT_TRUE(coordinator_free());
}

// One scripted failure of the end call is seen from both sides. After a successful check it
// becomes an extra member of the result; after a failed check there is no result to carry it, so
// it is added to the error text.
TEST_F(LoraVerify, AFailedReleaseIsAWarningOnSuccessAndAnAppendedCauseOnFailure) {
  store_.install("ink", bound_lora("ink", "Ink", 'i', "model-a"), std::string("Ink.qorlora"));
  engine_->end = fail("The model maintenance lease is unknown.");
  auto verified = loras::verify_installed_lora(services_, "ink");
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_EQ(json::to_compact(*verified->find("maintenanceWarning")),
            R"("The LoRA verification completed, but the engine could not release its maintenance hold: The model )"
            R"(maintenance lease is unknown. Restart the app before generating.")");
  // The warning has to be inserted at its sorted place, between loraId and name. Appending it
  // after version would break the key order checked here.
  std::vector<std::string> keys;
  for (const auto& member : *verified->if_object()) keys.push_back(member.key);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  // The first call left the folder installed, so the same installation can now be damaged and
  // verified again with the end call still failing.
  store_.damage("ink");
  // The verification error comes first and the release error follows it, so the original cause is
  // not hidden by the later one.
  EXPECT_EQ(text_of(loras::verify_installed_lora(services_, "ink")),
            "installed LoRA file failed verification: factors/0.a.fp16 The engine also could not release its "
            "maintenance hold: The model maintenance lease is unknown.");
  EXPECT_TRUE(coordinator_free());
}

// ---- uninstall ----

using LoraUninstall = LoraCommandsFixture;

// Two LoRAs share a model and a cache directory, so the uninstall has to pick out what belongs to
// ink by its manifest digest.
TEST_F(LoraUninstall, ASoundInstallationGoesWithItsOwnRuntimeCacheEntriesOnly) {
  store_.install("ink", bound_lora("ink", "Ink", 'i', "model-a"), std::string("Ink.qorlora"));
  store_.install("pen", bound_lora("pen", "Pen", 'p', "model-a"), std::string("pen.qorlora"));
  const std::string ink = digest_of(store_ / "ink");
  const std::string pen = digest_of(store_ / "pen");
  // Four cache files with different fates: the two folders named by ink's digest plus a suffix go,
  // including nested content; pen's folder and the folder named by the bare digest stay.
  for (const std::string& file : {ink + "-a/deep/x.bin", ink + "-b/y.bin", pen + "-a/z.bin", ink + "/w.bin"}) {
    write_installed_file(cache(file), file);
  }
  // Taken before the uninstall, so the later comparison covers the contents of the neighbouring
  // installation and not just its name.
  const TreePicture kept = store_.picture("pen");

  auto removed = loras::uninstall_managed_lora(services_, "ink");
  EXPECT_EQ(compact(removed), R"({"installationId":"ink","loraId":"ink","name":"Ink","ok":true,"receiptVerified":true})");
  EXPECT_EQ(store_.names(), (std::set<std::string>{"pen"}));
  EXPECT_EQ(store_.picture("pen"), kept);
  // Only "<manifestSha256>-…" folders are the LoRA's: a folder named by the digest alone is not.
  EXPECT_EQ(names_in(services_.runtime_cache), (std::set<std::string>{pen + "-a", ink}));
  EXPECT_EQ(engine_->calls, (std::vector<std::string>{lease_begin("model-a"), kLeaseEnd}));
  EXPECT_TRUE(coordinator_free());
}

// A receipt that cannot be read must not make a LoRA impossible to remove. The folder goes, but
// what depended on the receipt is lost: loraId is null, the name falls back to the installation id
// and receiptVerified is false.
TEST_F(LoraUninstall, ADamagedReceiptIsRemovedUnderTheLoraKeyAndItsRuntimeCacheStays) {
  store_.install("ink", bound_lora("ink", "Ink", 'i', "model-a"), std::string("Ink.qorlora"));
  // The digest is read before the receipt is overwritten below, because the cache folder has to
  // carry the name it would have had while the installation was sound.
  const std::string ink = digest_of(store_ / "ink");
  write_installed_file(cache(ink + "-a/x.bin"), "x");
  write_installed_file(store_ / "ink/.qorlora-install.json", "{}");

  auto removed = loras::uninstall_managed_lora(services_, "ink");
  EXPECT_EQ(compact(removed), R"({"installationId":"ink","loraId":null,"name":"ink","ok":true,"receiptVerified":false})");
  EXPECT_TRUE(store_.names().empty());
  // Without a verified receipt the uninstall has no digest it can rely on, so it leaves the cache
  // folder rather than guess which LoRA owns it.
  EXPECT_EQ(names_in(services_.runtime_cache), (std::set<std::string>{ink + "-a"}));
  // No declared model can be read either, so the lease is taken under "lora-" and the installation
  // id.
  EXPECT_EQ(engine_->calls, (std::vector<std::string>{lease_begin("lora-ink"), kLeaseEnd}));
}

// Covers both ways back from a cache failure. An installation that was in its normal place returns
// there; one that was already set aside by an earlier attempt stays set aside.
TEST_F(LoraUninstall, ACacheThatCannotBeRetiredPutsAFreshFolderBackAndKeepsAnIsolatedOne) {
  store_.install("ink", bound_lora("ink", "Ink", 'i', "model-a"), std::string("Ink.qorlora"));
  const std::string ink = digest_of(store_ / "ink");
  // The name has the digest and dash of an entry to be retired, but it is a file where a folder is
  // expected. That makes the cache step fail after the LoRA has been selected for removal.
  write_installed_file(cache(ink + "-plain-file"), "not a folder");
  const TreePicture before = store_.picture("ink");

  EXPECT_EQ(text_of(loras::uninstall_managed_lora(services_, "ink")),
            "The LoRA runtime cache could not be retired: The managed LoRA entry is redirected or unsafe. The installed "
            "LoRA was restored.");
  EXPECT_EQ(store_.names(), (std::set<std::string>{"ink"}));
  // Compares contents as well as the name, so a restore that lost or changed a file would fail.
  EXPECT_EQ(store_.picture("ink"), before);
  EXPECT_TRUE(coordinator_free());

  // The same with an interrupted uninstall: it stays isolated for the next retry.
  const std::string pending = ".uninstall-pending-ink--0123456789ab";
  // Renaming the folder reproduces the state left by an interrupted uninstall: the id, two dashes
  // and 12 hexadecimal digits. An id may not contain two dashes in a row, so the id ends clearly
  // at that point.
  fs::rename(store_ / "ink", store_ / pending);
  EXPECT_EQ(text_of(loras::uninstall_managed_lora(services_, "ink")),
            "The LoRA runtime cache could not be retired: The managed LoRA entry is redirected or unsafe. The isolated "
            "uninstall remains available to retry.");
  EXPECT_EQ(store_.names(), (std::set<std::string>{pending}));
  // The isolated folder must be complete, because a later retry works from it.
  EXPECT_EQ(store_.picture(pending), before);
}

struct PendingCase {
  std::string name;
  std::vector<std::string> pending;
  std::string message;
};

void PrintTo(const PendingCase& c, std::ostream* os) { *os << c.name; }

class LoraUninstallPending : public LoraCommandsFixture, public testing::WithParamInterface<PendingCase> {};

// An installed ink is present in each case next to the unclear entries. The uninstall must not
// simply remove it, since the pending folders would then be left without a clear owner.
TEST_P(LoraUninstallPending, LoraUninstallRefusesUnclearRecoveryAndMovesNothing) {
  store_.install("ink", bound_lora("ink", "Ink", 'i', "model-a"), std::string("Ink.qorlora"));
  for (const std::string& name : GetParam().pending) {
    store_.install(name, bound_lora("ink", "Ink", 'i', "model-a"), std::string("Ink.qorlora"));
  }
  // Recorded after the pending folders are added, so an equal set afterwards means that none of
  // them was moved, renamed or removed.
  const std::set<std::string> names = store_.names();
  EXPECT_EQ(text_of(loras::uninstall_managed_lora(services_, "ink")), GetParam().message);
  EXPECT_EQ(store_.names(), names);
  EXPECT_TRUE(coordinator_free());
}

// The first case has two well-formed entries for the same id, so there is no telling which to
// resume. The second has 11 digits instead of 12: it looks like a pending uninstall but is not
// accepted as one, so it is left for manual recovery.
INSTANTIATE_TEST_SUITE_P(
    Entries, LoraUninstallPending,
    testing::Values(PendingCase{"TwoPendingEntries",
                                {".uninstall-pending-ink--0123456789ab", ".uninstall-pending-ink--ba9876543210"},
                                "More than one interrupted LoRA uninstall requires recovery."},
                    PendingCase{"ElevenDigits",
                                {".uninstall-pending-ink--0123456789a"},
                                "An interrupted LoRA uninstall requires manual recovery."}),
    [](const testing::TestParamInfo<PendingCase>& info) { return info.param.name; });

// Unlike verification, uninstall takes its lease before it finds out that the folder is missing,
// because an absent or unreadable installation still has a key: "lora-" and the id. The end call
// must therefore follow the refusal.
TEST_F(LoraUninstall, AnIdThatIsNotInstalledFailsAfterTakingAndGivingBackTheLoraLease) {
  EXPECT_EQ(text_of(loras::uninstall_managed_lora(services_, "ghost")),
            "The selected managed LoRA is no longer installed.");
  EXPECT_EQ(engine_->calls, (std::vector<std::string>{lease_begin("lora-ghost"), kLeaseEnd}));
  EXPECT_TRUE(coordinator_free());

  // Clears the record and makes the release fail, so the second attempt has two errors to report.
  // The missing LoRA is named first and the release failure is added to it.
  engine_->calls.clear();
  engine_->end = fail("The model maintenance lease is unknown.");
  EXPECT_EQ(text_of(loras::uninstall_managed_lora(services_, "ghost")),
            "The selected managed LoRA is no longer installed. The engine also could not release its maintenance "
            "hold: The model maintenance lease is unknown.");
  EXPECT_TRUE(coordinator_free());
}

// The ids break the rules one by one: a leading dash, a trailing dash, a double dash, a capital
// letter and an empty text.
TEST_F(LoraUninstall, AMalformedIdFailsBeforeAnyLookupLeaseOrFileAccess) {
  // Points to a root whose parent does not exist either. Even preparing the storage root would
  // create folders, which the last check would notice.
  services_.managed_root = store_.base / "untouched/managed-loras";
  for (const char* id : {"-a", "a-", "a--b", "A1", ""}) {
    EXPECT_EQ(text_of(loras::uninstall_managed_lora(services_, id)), "Select a valid installed LoRA.") << id;
  }
  EXPECT_TRUE(engine_->calls.empty());
  EXPECT_FALSE(fs::exists(store_.base / "untouched"));
}

// The engine refuses the lease, so the removal must not start. Its text is passed on as it is, and
// the coordinator's hold, taken before the engine was asked, is given back.
TEST_F(LoraUninstall, ARefusedAdmissionOrLeaseEndsTheUninstallWithItsOwnText) {
  store_.install("ink", bound_lora("ink", "Ink", 'i', "model-a"), std::string("Ink.qorlora"));
  engine_->begin = fail("Model maintenance is already active for this model.");
  EXPECT_EQ(text_of(loras::uninstall_managed_lora(services_, "ink")),
            "Model maintenance is already active for this model.");
  EXPECT_EQ(store_.names(), (std::set<std::string>{"ink"}));
  EXPECT_TRUE(coordinator_free());
}

// The folder is already gone when the release fails, so an error would wrongly suggest that the
// uninstall can be repeated. The result stays a success with receiptVerified true, and the warning
// sits at its sorted place between loraId and name.
TEST_F(LoraUninstall, AFailedReleaseAfterARemovalIsAWarning) {
  store_.install("ink", bound_lora("ink", "Ink", 'i', "model-a"), std::string("Ink.qorlora"));
  engine_->end = fail("The model maintenance lease is unknown.");
  auto removed = loras::uninstall_managed_lora(services_, "ink");
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(json::to_compact(*removed),
            R"({"installationId":"ink","loraId":"ink","maintenanceWarning":"The LoRA uninstall completed, but the )"
            R"(engine could not release its maintenance hold: The model maintenance lease is unknown. Restart the app )"
            R"(before generating.","name":"Ink","ok":true,"receiptVerified":true})");
  EXPECT_TRUE(store_.names().empty());
}

}  // namespace
}  // namespace qor::test
