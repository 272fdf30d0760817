/*
 * Runs install_model_package from end to end on a signed package, with real files, a real slot and
 * a Python script as the link check, then compares the result or the exact error. A test may first
 * shape the package, the folders or the script; install() then writes the package, reviews it,
 * takes the slot and runs the job. Two hooks let a test step in midway: after_review_ between the
 * review and the job, on_phase_ whenever a phase is announced. What a run left or removed is read
 * from the install folder, the context archive, the staging folder and the Trash.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/models/hardlink_check.hpp"
#include "app/models/install_worker.hpp"
#include "app/models/license_acceptance.hpp"
#include "core/ed25519.hpp"
#include "core/json_writer.hpp"
#include "install_fixture.hpp"
#include "platform/layout.hpp"
#include "publisher_fixture.hpp"
#include "support/error_text.hpp"

namespace qor::app::models {
namespace {

namespace fs = std::filesystem;
namespace mb = formats::model_bundle;
using test::exists_no_follow;
using test::inode_of;
using test::text_of;

// The install drops the payload/ prefix, so this file ends up as model/unet_qairt_context.bin,
// both in the install folder and, hard-linked, in the context archive.
constexpr const char* kContextFile = "payload/model/unet_qairt_context.bin";

// An NPU model package reviewed for install, a data root and a Trash under one temporary folder,
// the install slot on a coordinator of its own, and the publisher's real hardlink check (the
// devkit stand-in, run with the system Python).
class ModelInstallTest : public testing::Test {
 protected:
  ModelInstallTest() {
    fixture_.package.put(kContextFile, "compiled context graph");
    layout_ = platform::layout_from_env({{"QORVANE_ROOT", (tmp_ / "root").string()}, {"HOME", (tmp_ / "home").string()}},
                                        "")
                  .value();
    // Set by hand so that whatever a failed install discards stays below tmp_, where trashed() can
    // list it.
    layout_.home_trash = tmp_ / "home/Trash";
    hardlinks_ = test::publisher_check_settings(tmp_);
  }

  // The id and the runtime stand both in the manifest and in payload/intake.json, so they are
  // changed together here; an intake passed in must carry the same values itself. Call this before
  // install(), which writes the package file from these entries.
  void set_package(const std::string& package_id, const std::string& runtime_id, const std::string& version,
                   std::optional<std::string> intake = std::nullopt) {
    fixture_.package.manifest.package_id = package_id;
    fixture_.package.manifest.runtime = {runtime_id, version};
    fixture_.package.put("payload/intake.json", intake.value_or(test::intake_for(package_id, runtime_id)));
  }
  // The publisher's check answers with this script instead.
  void set_publisher_script(const std::string& script) {
    // The script goes where the runtime folder already expects it, so the code that finds, runs
    // and reads it stays the real one. TempDir::write takes a path below its own root, hence
    // fs::relative.
    const fs::path target = hardlinks_.runtime_folder().value() / "scripts/install-model-package.py";
    fs::remove(target);
    tmp_.write(fs::relative(target, tmp_.path()).string(), script);
  }

  // Both paths follow the manifest's current package id, so read them only after set_package has
  // run.
  fs::path install_folder() const { return layout_.managed_models_dir / fixture_.package.manifest.package_id; }
  fs::path archive() const { return layout_.qnn_compiled_dir / fixture_.package.manifest.package_id; }
  // A Trash that was never used has no "files" folder. The existence check turns that into an
  // empty list, where files_below would throw.
  std::vector<std::string> trashed() const {
    const fs::path files = layout_.home_trash / "files";
    return fs::exists(files) ? test::files_below(files) : std::vector<std::string>{};
  }

  // Plays the part of the app around the worker. The lease is local, so the slot is taken for the
  // whole job and free again on return, which lets a test call install() twice. When the review or
  // the lease fails, the function returns early and final_status_ keeps its former value.
  Result<json::Value> install(bool license = true) {
    fixture_.write_package(fixture_.package.entries());
    auto review = mb::inspect_model_package(fixture_.package_path(), {});
    if (!review) return fail(review.error());
    if (after_review_) after_review_();
    auto lease = slot_.begin_model_install("install-1");
    if (!lease) return fail(lease.error());
    // The review was taken before after_review_ ran, while the path leads to the file as it is
    // now. That gap is what the tests of changed packages rely on.
    ModelInstallJob job{fixture_.package_path(), *review, review->manifest.package_id, {}, lease->handle(), license,
                        false};
    ModelInstallServices services{layout_, [this](const fs::path& folder) {
                                    return check_package_hardlinks(folder, hardlinks_);
                                  },
                                  [this](std::string_view phase) {
                                    // Recorded before the hook runs, so a phase in which a test
                                    // cancels is still in the list.
                                    phases_.emplace_back(phase);
                                    if (on_phase_) on_phase_(phase);
                                  }};
    auto result = install_model_package(job, services);
    // Must be read while the lease lives; once it ends, the status for this id is only
    // "active":false.
    final_status_ = json::to_compact(slot_.get_model_install_status("install-1").value());
    return result;
  }

  test::TempDir tmp_;
  test::InstallFixture fixture_;
  platform::Layout layout_;
  HardlinkCheckSettings hardlinks_;
  // Must stay above slot_, which refers to it: members are built in this order and destroyed in
  // reverse.
  shell::OperationCoordinator coordinator_;
  ModelInstallSlot slot_{coordinator_};
  std::vector<std::string> phases_;
  // Runs inside the install, on the announcing call itself. A phase can be announced more than
  // once, so a hook whose effect must happen once needs a guard of its own.
  std::function<void(std::string_view)> on_phase_;
  std::function<void()> after_review_;
  std::string final_status_;
};

TEST_F(ModelInstallTest, ModelInstallPublishesAnNpuPackageWithItsArchiveLinksAndRecords) {
  auto result = install();
  ASSERT_TRUE(result) << result.error().message;
  const auto& manifest = fixture_.package.manifest;
  std::uint64_t bytes = 0;
  for (const auto& f : manifest.files) bytes += f.size;
  EXPECT_EQ(json::to_compact(*result),
            R"({"dormant":false,"files":4,"installedBytes":)" + std::to_string(bytes) + R"(,"name":"Sketch","ok":true,)"
            R"("packageDeleteWarning":null,"packageDeleted":false,"packageId":"fixture-model","packageKind":"custom",)"
            R"("publisherKeyId":")" + manifest.publisher_key_id + R"(","validated":true,"version":"1.0.0+build_7"})");
  // These are the four payload files that "files":4 counts, plus the two records that the install
  // writes itself.
  EXPECT_EQ(test::files_below(install_folder()),
            (std::vector<std::string>{".qormodel-install.json", ".qormodel-license-acceptance.json", "intake.json",
                                      "licenses/LICENSE.txt", "model/unet.bin", "model/unet_qairt_context.bin"}));
  // Equal inode numbers mean two names for one file, not a copy. inode_of gives 0 for a missing
  // path, but the listing above has already shown that the installed side exists.
  EXPECT_EQ(inode_of(install_folder() / "model/unet_qairt_context.bin"),
            inode_of(archive() / "model/unet_qairt_context.bin"));
  // The staging name is made of the package id and this process's id, so the test can work out
  // which folder to look for.
  EXPECT_FALSE(exists_no_follow(layout_.managed_models_dir / (".staging-fixture-model-" + std::to_string(::getpid()))));
  // Neighbouring repeats are folded because only the order of the phases is fixed here, not how
  // often each one reports.
  phases_.erase(std::unique(phases_.begin(), phases_.end()), phases_.end());
  EXPECT_EQ(phases_, (std::vector<std::string>{"Confirming Reviewed Package", "Checking Existing Files",
                                               "Installing Files", "Publishing Model", "Final Validation",
                                               "Complete"}));
  EXPECT_EQ(final_status_, R"({"active":true,"cancelling":false,"detail":"The model package is installed and verified",)"
                           R"("installId":"install-1","percent":100,"phase":"Complete"})");
}

TEST_F(ModelInstallTest, ModelInstallRefusesAZImagePackageOutsideTheQualifiedSetsBeforeWritingAnything) {
  set_package("z-image-other", "qor-zimage-snapdragon", "2");
  EXPECT_EQ(text_of(install()),
            "This Z-Image QAIRT 2.49 package identity has not passed the app's physical qualification gate.");
  // Nothing in the fixture creates the two storage roots, so their absence shows that the refusal
  // came before the install made them.
  EXPECT_FALSE(exists_no_follow(layout_.managed_models_dir));
  EXPECT_FALSE(exists_no_follow(layout_.qnn_compiled_dir));
}

TEST_F(ModelInstallTest, ModelInstallWithoutLicenceAcceptanceStopsBeforeReadingAnything) {
  EXPECT_EQ(text_of(install(false)), "Review and accept the model license and incorporated terms before installing.");
  // No phase was announced and the status is still the one that begin_model_install set, so the
  // licence is checked ahead of all other work.
  EXPECT_TRUE(phases_.empty());
  EXPECT_EQ(final_status_, R"({"active":true,"cancelling":false,"detail":"Preparing package verification",)"
                           R"("installId":"install-1","percent":0,"phase":"Starting"})");
}

TEST_F(ModelInstallTest, ModelInstallCancelledWhileInstallingFilesLeavesNoStagingOrInstallFolder) {
  on_phase_ = [this](std::string_view phase) {
    // Cancelling from inside the announcement hits the install at a known point, without a second
    // thread or any timing.
    if (phase == "Installing Files") (void)slot_.cancel_model_install("install-1");
  };
  // By now there is a staging folder to clean up, and the cancellation is reported inside the
  // sentence for a failed install.
  EXPECT_EQ(text_of(install()), "Sketch was not installed because validation failed: Model installation was cancelled.");
  EXPECT_EQ(test::files_below(layout_.managed_models_dir), std::vector<std::string>{});
  EXPECT_FALSE(exists_no_follow(install_folder()));
  EXPECT_TRUE(trashed().empty());
}

TEST_F(ModelInstallTest, ModelInstallCancelledBeforeStagingReportsTheCancellationAlone) {
  on_phase_ = [this](std::string_view phase) {
    if (phase == "Checking Existing Files") (void)slot_.cancel_model_install("install-1");
  };
  // Nothing has been staged at this phase, so the cancellation comes back bare, without the "was
  // not installed" sentence around it.
  EXPECT_EQ(text_of(install()), "Model installation was cancelled.");
  // files_below throws for a missing folder, so this also shows that the models root had been made
  // and was left empty.
  EXPECT_EQ(test::files_below(layout_.managed_models_dir), std::vector<std::string>{});
}

TEST_F(ModelInstallTest, ModelInstallNeverTrashesAnInstallFolderThatAppearedAfterThePlaceCheck) {
  on_phase_ = [this](std::string_view phase) {
    // "Checking Existing Files" has already passed when this folder appears, so it is left to a
    // later step to notice it and refuse to publish over it.
    if (phase == "Installing Files") tmp_.write(fs::relative(install_folder() / "theirs.txt", tmp_.path()).string(), "not ours");
  };
  EXPECT_EQ(text_of(install()),
            "Sketch was not installed because validation failed: This managed model package is already installed.");
  // Cleanup may only take away what this run published. Moving the folder to the Trash by its name
  // alone would discard a file that someone else put there.
  EXPECT_EQ(test::files_below(install_folder()), std::vector<std::string>{"theirs.txt"});
  EXPECT_TRUE(trashed().empty());
  EXPECT_FALSE(exists_no_follow(archive()));
}

TEST_F(ModelInstallTest, ModelInstallTrashesThePublishedFolderWhenFinalValidationFails) {
  bool corrupted = false;
  on_phase_ = [&](std::string_view phase) {
    // The model is already published at this phase, so the write hits the installed copy and not
    // the staging one. The flag limits the change to the first announcement.
    if (phase == "Final Validation" && !corrupted) {
      corrupted = true;
      tmp_.write(fs::relative(install_folder() / "model/unet.bin", tmp_.path()).string(), "changed");
    }
  };
  // A context archive that held another file before keeps it; only this run's entry goes.
  tmp_.write(fs::relative(archive() / "older_qairt_context.bin", tmp_.path()).string(), "older");
  EXPECT_EQ(text_of(install()),
            "Sketch was not installed because validation failed: Installed file failed verification: model/unet.bin.");
  EXPECT_FALSE(exists_no_follow(install_folder()));
  EXPECT_EQ(test::files_below(archive()), std::vector<std::string>{"older_qairt_context.bin"});
  const auto in_trash = trashed();
  EXPECT_NE(std::find(in_trash.begin(), in_trash.end(), "fixture-model/model/unet.bin"), in_trash.end());
  // The model folder went to the Trash whole, under its package id. From the archive only the new
  // "model" folder was moved, so its path starts there and the older file beside it stays.
  EXPECT_NE(std::find(in_trash.begin(), in_trash.end(), "model/unet_qairt_context.bin"), in_trash.end());
}

TEST_F(ModelInstallTest, ModelInstallRefusesAnExistingInstallAndALeftoverStagingFolder) {
  fs::create_directories(install_folder());
  EXPECT_EQ(text_of(install()), "Sketch is already installed. This version will not overwrite it.");
  // Without this, the second install() would stop at the same refusal and never reach the check
  // for a leftover staging folder.
  fs::remove(install_folder());
  // Built as the worker builds it, from the package id and the process id. The worker runs in this
  // same process, so the names meet.
  const fs::path staging = layout_.managed_models_dir / (".staging-fixture-model-" + std::to_string(::getpid()));
  fs::create_directories(staging);
  EXPECT_EQ(text_of(install()),
            "An unfinished installation is present at " + staging.string() + ". No installed model was replaced.");
}

TEST_F(ModelInstallTest, ModelInstallRefusesALegacyFolderThatIsALink) {
  fs::create_directories(tmp_ / "elsewhere");
  fs::create_directories(layout_.data_root);
  // The target exists and is a plain empty folder, so it is the link at the legacy path that gets
  // refused, not what lies behind it.
  fs::create_directory_symlink(tmp_ / "elsewhere", layout_.data_root / "model-fixture-model");
  EXPECT_EQ(text_of(install()), "The legacy model directory is redirected or unsafe: " +
                                    (layout_.data_root / "model-fixture-model").string());
}

TEST_F(ModelInstallTest, ModelInstallIsFinalOnceVerifiedEvenWhenACancelArrivesAtTheEnd) {
  on_phase_ = [this](std::string_view phase) {
    // The slot accepts this cancel, as "cancelling":true in the final status shows, but the result
    // is still a success: once "Complete" is announced, a cancel no longer undoes the install.
    if (phase == "Complete") (void)slot_.cancel_model_install("install-1");
  };
  auto result = install();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(fs::is_directory(install_folder()));
  EXPECT_EQ(final_status_, R"({"active":true,"cancelling":true,"detail":"The model package is installed and verified",)"
                           R"("installId":"install-1","percent":100,"phase":"Complete"})");
}

// The package file as it stands after the review, and what the install says of it.
struct ChangedPackageCase {
  std::string name;
  // Edits the fixture in memory only; the test writes the package file again afterwards.
  std::function<void(test::ModelPackageFixture&)> change;
  std::string expected;
};

// Adds WithParamInterface rather than TestWithParam, because the fixture already derives from
// testing::Test and a second copy of that base would be ambiguous.
class ModelInstallChangedPackage : public ModelInstallTest, public testing::WithParamInterface<ChangedPackageCase> {};

TEST_P(ModelInstallChangedPackage, ModelInstallRefusesAPackageChangedAfterReviewBeforeWritingAnything) {
  after_review_ = [this] {
    GetParam().change(fixture_.package);
    fixture_.write_package(fixture_.package.entries());
  };
  EXPECT_EQ(text_of(install()), GetParam().expected);
  EXPECT_FALSE(exists_no_follow(layout_.managed_models_dir));
  EXPECT_FALSE(exists_no_follow(layout_.qnn_compiled_dir));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ModelInstallChangedPackage,
    testing::Values(
        ChangedPackageCase{"TheSignedManifest", [](test::ModelPackageFixture& p) { p.manifest.name = "Sketch II"; },
                           "The selected package changed after review. Choose it again and recheck its publisher and "
                           "license."},
        ChangedPackageCase{"ThePublisherKey",
                           [](test::ModelPackageFixture& p) {
                             p.key = ed25519_generate().value();
                             // The id is the SHA-256 of the public key in hex, so it has to follow
                             // the new key. The package then agrees with itself, and what remains
                             // wrong is that its publisher is not the one reviewed.
                             p.manifest.publisher_key_id = formats::sha256_hex(ByteView(p.key.public_key));
                           },
                           "The confirmed publisher does not match this package."}),
    [](const testing::TestParamInfo<ChangedPackageCase>& info) { return info.param.name; });

TEST_F(ModelInstallTest, ModelInstallRefusesAPayloadByteChangedAfterReviewAndLeavesNothingBehind) {
  after_review_ = [this] {
    // The manifest still matches the review, or the install would stop with the "changed after
    // review" sentence. The new bytes are therefore noticed only when the extracted file is
    // verified, after staging has begun.
    fixture_.package.replace_content("payload/model/unet.bin", std::string(3000, 'x'));
    fixture_.write_package(fixture_.package.entries());
  };
  EXPECT_EQ(text_of(install()),
            "Sketch was not installed because validation failed: Extracted file failed verification: "
            "payload/model/unet.bin.");
  EXPECT_EQ(test::files_below(layout_.managed_models_dir), std::vector<std::string>{});
  // Both storage roots exist by this point, since files_below would throw otherwise, and both are
  // empty again.
  EXPECT_EQ(test::files_below(layout_.qnn_compiled_dir), std::vector<std::string>{});
  EXPECT_TRUE(trashed().empty());
}

// The id and runtimeId repeat what the test passes to set_package, which stores this text as it
// stands.
constexpr const char* kVideoIntake = R"({"id":"clip-model","runtimeId":"qor-ltx-video-snapdragon","kind":"video",
  "mediaModes":["text-to-video"],"defaults":{"width":768,"height":512,"frames":97,"fps":24,"steps":8,"guidanceScale":3.5}})";
// The asset path names model/unet.bin, a file that the fixture package holds, so the intake points
// at a real payload file.
constexpr const char* kDenoiseIntake = R"({"id":"denoise-model","runtimeId":"qor-image-utility","kind":"utility","utility":{
  "operation":"denoise","inputs":["image"],"outputFormat":"png",
  "media":{"inputModes":["rgb","rgba"],"maximumEdge":8192,"maximumPixels":33554432,"mask":"prohibited",
    "outputSize":"unchanged","alphaPolicy":"preserve","sourceRetention":true},
  "progressStages":["denoise-inference","denoise-publish"],"assets":{"model":"model/unet.bin"},
  "defaults":{"strength":0.5}}})";

TEST_F(ModelInstallTest, ModelInstallRefusesAVideoPackageWhateverItsRuntime) {
  set_package("clip-model", "qor-ltx-video-snapdragon", "1", kVideoIntake);
  EXPECT_EQ(text_of(install()), "Video model packages cannot be installed in this hardware release.");
  EXPECT_FALSE(exists_no_follow(layout_.managed_models_dir));
}

TEST_F(ModelInstallTest, ModelInstallPutsAUtilityAheadOfItsRuntimeInPlaceDormant) {
  set_package("denoise-model", "qor-image-utility", "1", kDenoiseIntake);
  // Makes this a CPU package with no QNN runtime. The context file added by the constructor is
  // still inside, yet no archive is made for it, as the last check shows.
  fixture_.package.manifest.platform.accelerator = "cpu";
  fixture_.package.manifest.platform.qnn_runtime.clear();
  auto result = install();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(json::to_compact(*result->find("dormant")), "true");
  EXPECT_EQ(json::to_compact(*result->find("packageKind")), R"("utility")");
  EXPECT_TRUE(fs::is_regular_file(layout_.managed_models_dir / "denoise-model/model/unet.bin"));
  EXPECT_FALSE(exists_no_follow(layout_.qnn_compiled_dir / "denoise-model"));
}

// A generation model without its runtime is refused outright, where the utility above is put in
// place dormant.
TEST_F(ModelInstallTest, ModelInstallRefusesAGenerationModelWhoseRuntimeThisAppLacks) {
  set_package("future-model", "qor-sdxl-snapdragon", "9");
  EXPECT_EQ(text_of(install()),
            "\"Sketch\" needs model runtime qor-sdxl-snapdragon 9, which AI Qor Studio 0.20.7 does not include. Update "
            "the app, then install the package again.");
  EXPECT_FALSE(exists_no_follow(layout_.managed_models_dir));
}

TEST_F(ModelInstallTest, ModelInstallTrashesThePublishedModelAndItsNewArchiveWhenTheHardlinkCheckFails) {
  set_publisher_script("import sys\nprint('  links broken  ', file=sys.stderr)\nsys.exit(1)\n");
  // The script's stderr is trimmed and becomes the reason; the closing full stop belongs to the
  // sentence around it.
  EXPECT_EQ(text_of(install()), "Sketch was not installed because validation failed: links broken.");
  EXPECT_FALSE(exists_no_follow(install_folder()));
  // This run created the archive, so the whole folder goes. In the final validation test an older
  // file was there first, and the archive folder stayed.
  EXPECT_FALSE(exists_no_follow(archive()));
  const auto in_trash = trashed();
  EXPECT_NE(std::find(in_trash.begin(), in_trash.end(), "fixture-model/model/unet.bin"), in_trash.end());
  EXPECT_NE(std::find(in_trash.begin(), in_trash.end(), "fixture-model/model/unet_qairt_context.bin"), in_trash.end());
}

TEST_F(ModelInstallTest, ModelInstallListsEveryCleanupFailureInOrder) {
  set_publisher_script("import sys\nsys.exit(4)\n");
  // A Trash whose "files" is a file takes nothing: every move fails and is named.
  tmp_.write("home/Trash/files", "not a folder");
  // The cause of the failure comes first: a script that prints nothing and exits with 4 gives the
  // exit code sentence. The cleanup failures follow, the model before the archive, joined by a
  // semicolon, so one failed move does not stop the next from being tried.
  EXPECT_EQ(text_of(install()),
            "Sketch was not installed because validation failed: The package hardlink check failed (exit code: 4). "
            "Cleanup needs attention: the incomplete model could not be moved to the Recycle Bin: Not a directory; the "
            "new context archive could not be moved to the Recycle Bin: Not a directory.");
  // Nothing was deleted outright: both stay where the failed install left them.
  EXPECT_TRUE(fs::is_directory(install_folder()));
  EXPECT_TRUE(fs::is_directory(archive()));
}

}  // namespace
}  // namespace qor::app::models
