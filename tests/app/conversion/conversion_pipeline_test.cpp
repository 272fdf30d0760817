// The conversion pipeline on a generated sparse Z-Image source and the stand-in converter: the
// package it writes and proves, the points it tells, what it checks before the converter starts,
// and what it leaves behind when the disk changes under it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/conversion/conversion_pipeline.hpp"
#include "app/conversion/conversion_staging.hpp"
#include "app/conversion/converted_package.hpp"
#include "core/json_writer.hpp"
#include "formats/lora/lora_package.hpp"
#include "lora/safetensors_writer.hpp"
#include "support/error_text.hpp"
#include "conversion_fixture.hpp"

namespace qor::test {
namespace {

namespace fs = std::filesystem;
using app::conversion::ConversionJob;
using app::conversion::ConversionProgress;
using app::conversion::convert_lora_source_worker;

// Gives the member as compact JSON, so a text keeps its quotes: 210 comes back as 210, but
// ember.qorlora as "ember.qorlora" with the quotes. The marker for a missing member is not JSON
// and so cannot equal a real value.
std::string member_text(const json::Value& v, std::string_view key) {
  const json::Value* found = v.find(key);
  return found ? json::to_compact(*found) : "<absent>";
}

// Sets the bytes of a file in place without changing its size.
void overwrite_start(const fs::path& path, std::string_view bytes) {
  // Opening with in and out together keeps the existing content; out alone would empty the file,
  // and its new size would give the change away.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(0);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

using ConversionPipeline = ConversionFixture;

TEST_F(ConversionPipeline, AZImageSourceBecomesASignedPackageProvedByReadingItBack) {
  std::vector<ConversionProgress> points;
  auto result = convert_lora_source_worker(job(), site, [&](const ConversionProgress& p) { points.push_back(p); });
  ASSERT_TRUE(result) << result.error().message;

  // The points: validate, start, one per factor (10 + c * 60 / 210), then the later stages.
  ASSERT_EQ(points.size(), 2u + 210u + 6u);
  // The three numbers are percent, completed and total; a stage that counts nothing has 0 of 0.
  EXPECT_EQ(points[0], (ConversionProgress{"validate-source", "Validating source", 2, 0, 0}));
  EXPECT_EQ(points[1], (ConversionProgress{"convert-factors", "Starting factor conversion", 8, 0, 210}));
  for (std::uint64_t c = 1; c <= 210; ++c) {
    // Integer arithmetic from left to right: c = 1 gives 10 + 60 / 210 = 10, c = 4 gives 10 + 240
    // / 210 = 11 and c = 210 gives 70, still below the 72 of the next stage. The index 1 + c steps
    // over the two opening points.
    EXPECT_EQ(points[1 + c], (ConversionProgress{"convert-factors",
                                                 "Converting factors (" + std::to_string(c) + " of 210)",
                                                 10 + c * 60 / 210, c, 210}));
  }
  // Verify-package and ready both stand at 94: the percent may rest between two points but does
  // not fall.
  const std::vector<ConversionProgress> tail(points.end() - 6, points.end());
  EXPECT_EQ(tail, (std::vector<ConversionProgress>{{"verify-factors", "Verifying converted factors", 72, 0, 0},
                                                   {"prepare-package", "Preparing signed package", 80, 0, 0},
                                                   {"write-package", "Writing signed package", 84, 0, 0},
                                                   {"verify-package", "Verifying signed package", 94, 0, 0},
                                                   {"ready", "Package verified", 94, 0, 0},
                                                   {"installing", "Preparing secure installation", 96, 0, 0}}));

  // The package reads back trusted under the local key, whose digest the result names.
  auto package = formats::inspect_lora_package(destination(), formats::TrustedPublisherSet{});
  ASSERT_TRUE(package) << package.error().message;
  const json::Value& r = *result;
  EXPECT_EQ(member_text(r, "manifestSha256"), "\"" + formats::lora_sha256_hex(*package) + "\"");
  EXPECT_EQ(member_text(r, "publisherKeyId"), "\"" + package->manifest.publisher_key_id + "\"");
  EXPECT_EQ(member_text(r, "factorCount"), "210");
  EXPECT_EQ(member_text(r, "stagingCleanupComplete"), "true");
  EXPECT_EQ(member_text(r, "outputName"), "\"ember.qorlora\"");
  EXPECT_EQ(member_text(r, "sourceBytes"), std::to_string(fs::file_size(source())));
  // Compared as one text, so the order of the keys inside each model counts as well as their
  // values.
  EXPECT_EQ(member_text(r, "compatibleModels"),
            R"([{"graphFingerprint":")" + fingerprint_of("z-image-turbo-512") +
                R"(","id":"z-image-turbo-512","loraContractId":"zimage-turbo-512-factor-input-rank16-v1"}])");
  EXPECT_EQ(member_text(r, "inspection"), json::to_compact(inspection));
  std::vector<std::string> keys;
  for (const auto& m : *r.if_object()) keys.push_back(m.key);
  // Compared in order, which fixes both the set of members and their sorting. A new member of the
  // result has to be added here at its sorted place.
  EXPECT_EQ(keys, (std::vector<std::string>{"canInstallNow", "compatibleModels", "factorCount", "inspection",
                                            "installedBytes", "licenseFile", "loraId", "manifestSha256", "name",
                                            "ok", "outputName", "portable", "publisherKeyId", "qualification",
                                            "qualificationRequired", "sourceBytes", "sourcePreserved",
                                            "stagingCleanupComplete", "status", "version"}));
  EXPECT_EQ(package->manifest.lora_id, "ember-fire");
  EXPECT_EQ(package->manifest.triggers, std::vector<std::string>{"ember"});
  struct stat key {};
  // lstat looks at the name itself, so a link in place of the key file would show its own mode and
  // not that of its target.
  ASSERT_EQ(::lstat((state() / "local-lora-publisher.key").c_str(), &key), 0);
  // The mask drops the file type and keeps the permission bits with set-id and sticky, so any
  // extra bit beyond owner read and write fails the test.
  EXPECT_EQ(key.st_mode & 07777, 0600u);
  EXPECT_TRUE(work_folders().empty());
}

// One input changed, refused before any converter starts, nothing written.
struct RefusalCase {
  // Becomes the end of the test's name, so it has to be unique in the list and made of letters,
  // digits or underscores.
  std::string name;
  // Edits the job, the disk or both before the run; tmp is the folder of that one test.
  std::function<void(ConversionJob&, const fs::path& tmp)> change;
  std::string message;
};

// The list is built on the first call and then kept. Its functions hold their ids and counts by
// value, since the parameters they came from are gone when a test runs.
const std::vector<RefusalCase>& refusal_cases() {
  const std::string bad_id = "Select a valid installed LoRA.";
  const std::string not_one = "This converter requires one physically accepted LoRA factor contract and runtime.";
  auto lora_id = [](std::string id) { return [id](ConversionJob& j, const fs::path&) { j.request.lora_id = id; }; };
  // Replaces the job's Z-Image contract with the five of the roster and adds extra more: 0 gives
  // five contracts, 1 gives six.
  auto krea2_roster = [](std::size_t extra) {
    return [extra](ConversionJob& j, const fs::path&) {
      j.contracts.clear();
      for (auto id : formats::kKrea2Roster) j.contracts.push_back(accepted_contract(id));
      for (std::size_t i = 0; i < extra; ++i) j.contracts.push_back(accepted_contract("krea2-turbo-512"));
    };
  };
  static const std::vector<RefusalCase> cases = {
      {"AnIdOf65Characters", lora_id(std::string(65, 'a')), bad_id},
      {"AnIdWithALeadingHyphen", lora_id("-ember"), bad_id},
      {"AnIdWithATrailingHyphen", lora_id("ember-"), bad_id},
      {"AnIdWithTwoHyphensInARow", lora_id("ember--fire"), bad_id},
      {"AnIdWithAnUpperCaseLetter", lora_id("Ember"), bad_id},
      {"AnIdWithAnUnderscore", lora_id("ember_fire"), bad_id},
      {"NoContract", [](ConversionJob& j, const fs::path&) { j.contracts.clear(); },
       "Choose at least one accepted LoRA conversion target."},
      // Five roster contracts pass this check (the source's family then refuses them).
      {"TheFiveKrea2Contracts", krea2_roster(0), "The selected safetensors family does not match the chosen model contract."},
      {"SixAcceptedContracts", krea2_roster(1), not_one},
      {"OneModelTwice",
       [](ConversionJob& j, const fs::path&) {
         // Two entries are refused here although the five different ones above pass the same
         // check.
         j.contracts = {accepted_contract("krea2-turbo-512"), accepted_contract("krea2-turbo-512")};
       },
       not_one},
      {"MixedFamilies",
       [](ConversionJob& j, const fs::path&) { j.contracts.push_back(accepted_contract("flux2-klein-9b-npu")); },
       not_one},
      {"AnInspectionSayingCompatibleAsText",
       [](ConversionJob& j, const fs::path&) { j.grant.inspection.if_object()->insert_or_assign("candidateCompatible", "true"); },
       "The selected safetensors header is not a supported LoRA candidate."},
      {"ASourceReplacedBySameSizedBytes",
       [](ConversionJob& j, const fs::path&) { overwrite_start(j.grant.source_path, "\x01"); },
       "The selected safetensors changed after inspection. Choose it again."},
      {"ADestinationThatIsAFolder",
       [](ConversionJob& j, const fs::path&) { fs::create_directories(j.destination); },
       "Choose a new .qorlora filename; existing packages are never overwritten."},
      // The link itself is what the name holds: nothing is written through it.
      {"ADestinationThatIsALinkToNothing",
       [](ConversionJob& j, const fs::path& tmp) {
         // job() only names the destination; its folder has to exist before a link can be made in
         // it.
         fs::create_directories(j.destination.parent_path());
         // The target does not exist, so fs::exists, which follows links, would call this name
         // free. The refusal has to look at the link itself.
         fs::create_symlink(tmp / "nowhere.qorlora", j.destination);
       },
       "Choose a new .qorlora filename; existing packages are never overwritten."},
  };
  return cases;
}

class ConversionPipelineRefusal : public ConversionFixture, public testing::WithParamInterface<RefusalCase> {};

TEST_P(ConversionPipelineRefusal, ComesBeforeTheConverterRuns) {
  ConversionJob j = job();
  GetParam().change(j, tmp().path());
  // A null progress function is allowed; the run then reports to nobody.
  EXPECT_EQ(text_of(convert_lora_source_worker(j, site, nullptr)), GetParam().message);
  // An empty staging folder shows that no work folder was left behind for this job.
  EXPECT_TRUE(work_folders().empty());
  // Not fs::exists: one case puts a folder at the destination itself, and that is no written
  // package. For the link case this follows the link, so a file written through it would be
  // noticed.
  EXPECT_FALSE(fs::is_regular_file(destination()));
}

// The name function gives each test its case's name instead of an index.
INSTANTIATE_TEST_SUITE_P(Cases, ConversionPipelineRefusal, testing::ValuesIn(refusal_cases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(ConversionPipeline, ANonFiniteFactorFailsTheRunAndLeavesNoPackageOrWorkFolder) {
  site.settings.inherited.set("QOR_TEST_CONVERTER_MODE", "non-finite@ember-fire");
  EXPECT_EQ(text_of(convert_lora_source_worker(job(), site, nullptr)),
            "A converted LoRA factor contains a non-finite FP16 value.");
  EXPECT_FALSE(fs::exists(destination()));
  EXPECT_TRUE(work_folders().empty());
}

// A converter that fails before the run can name its work folder, or whose folder fails a check.
struct MisbehaviourCase {
  std::string name;
  // Without the @ and the loraId, which the test adds.
  std::string mode;
  std::string message;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MisbehaviourCase. A failing case is then shown by name and not as raw bytes.
void PrintTo(const MisbehaviourCase& c, std::ostream* out) { *out << c.name; }

class ConversionPipelineMisbehaviour : public ConversionFixture, public testing::WithParamInterface<MisbehaviourCase> {};

TEST_P(ConversionPipelineMisbehaviour, FailsTheRunAndLeavesNoWorkFolder) {
  site.settings.inherited.set("QOR_TEST_CONVERTER_MODE", GetParam().mode + "@ember-fire");
  // Lets the hung case end after a second. Its message still speaks of 30 minutes, so the text
  // does not follow this setting. The other cases have to give their own failure within the same
  // second.
  site.settings.deadline = std::chrono::seconds(1);
  EXPECT_EQ(text_of(convert_lora_source_worker(job(), site, nullptr)), GetParam().message);
  EXPECT_FALSE(fs::exists(destination()));
  EXPECT_TRUE(work_folders().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConversionPipelineMisbehaviour,
    testing::Values(
        MisbehaviourCase{"NoResultLine", "no-result", "The trusted LoRA converter did not return a result record."},
        MisbehaviourCase{"AResultThatDoesNotMatch", "mismatch",
                         "The trusted LoRA converter result does not match the selected source."},
        MisbehaviourCase{"AnExtraFactorFile", "extra-file",
                         "The converted Z-Image factor directory contains unexpected files."},
        MisbehaviourCase{"AHungConverter", "hang", "The trusted LoRA converter did not finish within 30 minutes."}),
    [](const auto& info) { return info.param.name; });

// Work folders of a dead run and entries that only share their name form, in the staging folder.
struct Leftovers {
  // The names below are initialised before this body runs, so it can use them although they are
  // declared after it.
  Leftovers(const fs::path& staging, const fs::path& outside) {
    fs::create_directories(staging / abandoned / "factors");
    std::ofstream(staging / abandoned / "factors/a.fp16") << "old";
    // This name lacks the form with 24 characters at the end, so the sweep has to leave it.
    fs::create_directories(staging / "keep-me");
    std::ofstream(staging / file) << "a file";
    fs::create_directories(outside);
    std::ofstream(outside / "kept") << "k";
    // Points to a folder outside staging that holds a file; a sweep that followed the link would
    // delete that file.
    fs::create_directory_symlink(outside, staging / link);
  }
  // The three names have the same form, so the name alone cannot decide: this one is a real folder
  // with factors in it and may go, while the file and the link have to stay.
  const std::string abandoned = "old-lora-" + std::string(24, 'a');
  const std::string file = "old-file-" + std::string(24, 'b');
  const std::string link = "old-link-" + std::string(24, 'c');
};

TEST_F(ConversionPipeline, TheNextConversionRemovesOnlyWorkFoldersNoLiveRunHolds) {
  const Leftovers left(staging_folder, tmp() / "outside");
  ASSERT_TRUE(convert_lora_source_worker(job(), site, nullptr));
  std::set<std::string> names;
  for (const std::string& name : work_folders()) names.insert(name);
  // Both the abandoned folder and the folder of the run itself are gone; three of the four
  // leftovers remain.
  EXPECT_EQ(names, (std::set<std::string>{"keep-me", left.file, left.link}));
  EXPECT_EQ(read_file(tmp() / "outside/kept"), "k");
}

TEST_F(ConversionPipeline, NoWorkFolderIsRemovedWhileAnotherConversionLives) {
  // Optional, so that the test can end this hold in the middle with reset and watch the sweep that
  // follows.
  std::optional<app::conversion::ConversionStagingHold> other;
  {
    auto held = app::conversion::ConversionStagingHold::acquire(staging_folder);
    ASSERT_TRUE(held) << held.error().message;
    // Moved out of the result, whose block then ends, so that other is the one hold the test
    // keeps.
    other.emplace(std::move(held).value());
  }
  const Leftovers left(staging_folder, tmp() / "outside");
  // With this mode the run fails before it can name its work folder, so the folder can go only
  // through the sweep, which the other hold prevents.
  site.settings.inherited.set("QOR_TEST_CONVERTER_MODE", "no-result@ember-fire");
  EXPECT_FALSE(convert_lora_source_worker(job(), site, nullptr));
  // Five entries: the abandoned folder, keep-me, the file, the link and the folder of the failed
  // run.
  EXPECT_EQ(work_folders().size(), 5u);  // the leftovers and the failed run's own folder
  // A sweep asked for directly also removes nothing: it succeeds with a count of 0 while the other
  // hold lives.
  EXPECT_EQ(*app::conversion::remove_abandoned_conversion_work(staging_folder), 0u);

  // The last live conversion to end sweeps what the others left.
  other.reset();
  // Ending the hold removes two folders, the abandoned one and that of the failed run. The same
  // three entries stay as in the test before.
  std::set<std::string> names;
  for (const std::string& name : work_folders()) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"keep-me", left.file, left.link}));
}

TEST_F(ConversionPipeline, ASourceChangedWhileTheConverterRanIsCaughtAfterIt) {
  // One byte is overwritten and the size stays the same, so a check of the size alone would miss
  // the change.
  if (!at_step("lora-conversion-converted", [this] { overwrite_start(source(), "\x02"); })) {
    GTEST_SKIP() << "needs the step hook of a build with test hooks";
  }
  EXPECT_EQ(text_of(convert_lora_source_worker(job(), site, nullptr)),
            "The selected safetensors changed during conversion. Choose it again.");
  EXPECT_FALSE(fs::exists(destination()));
  EXPECT_TRUE(work_folders().empty());
}

TEST_F(ConversionPipeline, ANoticeChangedBeforePackingRemovesTheWrittenPackage) {
  const bool hooked = at_step("lora-conversion-prepared", [this] {
    // The staging folder started empty, so the loop meets just the work folder of the run that is
    // stopped at this step.
    for (const auto& work : fs::directory_iterator(staging_folder)) {
      std::ofstream(work.path() / "local-use-notice.txt", std::ios::app) << "changed\n";
    }
  });
  if (!hooked) GTEST_SKIP() << "needs the step hook of a build with test hooks";
  EXPECT_EQ(text_of(convert_lora_source_worker(job(), site, nullptr)),
            "The converted-source notice changed while the LoRA package was being created.");
  EXPECT_FALSE(fs::exists(destination()));
  // The unfinished name beside the destination has to be gone too, not just the final one.
  EXPECT_FALSE(fs::exists(tmp() / "out/ember.qorlora.partial"));
  EXPECT_TRUE(work_folders().empty());
}

TEST_F(ConversionPipeline, AThrowAfterThePackageWasWrittenRemovesIt) {
  // The exception passes through the worker itself, so the clean-up has to hold on this path as
  // well as on an error return.
  const bool hooked = at_step("lora-conversion-packed", [] { throw std::runtime_error("stopped"); });
  if (!hooked) GTEST_SKIP() << "needs the step hook of a build with test hooks";
  EXPECT_THROW((void)convert_lora_source_worker(job(), site, nullptr), std::runtime_error);
  EXPECT_FALSE(fs::exists(destination()));
  EXPECT_TRUE(work_folders().empty());
}

TEST_F(ConversionPipeline, AFileThatReplacedTheWrittenPackageIsNeverDeleted) {
  const fs::path impostor = tmp() / "out/impostor";
  const bool hooked = at_step("lora-conversion-packed", [&] {
    std::ofstream(impostor, std::ios::binary) << "someone else's file";
    // The rename puts a different file under the path the run has just written. A clean-up that
    // went by the path alone would delete it.
    fs::rename(impostor, destination());
  });
  if (!hooked) GTEST_SKIP() << "needs the step hook of a build with test hooks";
  const std::string error = text_of(convert_lora_source_worker(job(), site, nullptr));
  // Only the opening is fixed; the reason from the inspection follows it.
  EXPECT_TRUE(error.starts_with("The completed LoRA package failed native inspection: ")) << error;
  // The message must not show where the files are, so the temporary folder's path may not occur in
  // it.
  EXPECT_EQ(error.find(tmp().path().string()), std::string::npos) << error;
  ASSERT_TRUE(fs::is_regular_file(destination()));
  EXPECT_EQ(read_file(destination()), "someone else's file");
}

TEST_F(ConversionPipeline, AWorkFolderThatCannotBeRemovedStillGivesThePackage) {
  // The work folder no longer proves itself (its factor folder moved away), so it stays.
  const bool hooked = at_step("lora-conversion-packed", [this] {
    // The package is already written at this step, so moving the factors away spoils the clean-up
    // and not the package.
    for (const auto& work : fs::directory_iterator(staging_folder)) fs::rename(work.path() / "factors", work.path() / "moved");
  });
  if (!hooked) GTEST_SKIP() << "needs the step hook of a build with test hooks";
  auto result = convert_lora_source_worker(job(), site, nullptr);
  ASSERT_TRUE(result) << result.error().message;
  // The leftover is reported in the result and does not turn a finished conversion into an error.
  EXPECT_EQ(member_text(*result, "stagingCleanupComplete"), "false");
  EXPECT_EQ(work_folders().size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(destination()));
}

// Opt-in (QOR_SLOW_TESTS=1): the stand-in writes about 229 MB of Krea 2 factors.
TEST_F(ConversionPipeline, AKrea2SourceConvertsForTheWholeRoster) {
  if (!std::getenv("QOR_SLOW_TESTS")) GTEST_SKIP() << "slow: set QOR_SLOW_TESTS=1 to run it";
  converter.install_stand_in(app::conversion::krea2_converter_family());
  const fs::path krea2 = tmp() / "krea2.safetensors";
  auto header = devkit::family_source_header("krea2");
  ASSERT_TRUE(header) << header.error().message;
  ASSERT_TRUE(devkit::write_safetensors(krea2, *header));
  auto inspected = formats::inspect_safetensors_lora(krea2);
  ASSERT_TRUE(inspected) << inspected.error().message;
  ConversionJob j = job();
  // The grant and the contracts have to change together: job() brings both for Z-Image, and a
  // source whose family does not match the contracts is refused.
  j.grant = {krea2, inspected->sha256, inspected->bytes, inspected->to_json_value()};
  j.contracts.clear();
  for (auto id : formats::kKrea2Roster) j.contracts.push_back(accepted_contract(id));

  auto result = convert_lora_source_worker(j, site, nullptr);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(member_text(*result, "factorCount"), "256");
  auto package = formats::inspect_lora_package(destination(), formats::TrustedPublisherSet{});
  ASSERT_TRUE(package) << package.error().message;
  EXPECT_EQ(package->manifest.rank_class, 32u);
  // A set, so the order of the models in the manifest does not matter, but a missing or additional
  // id does.
  std::set<std::string> declared;
  for (const auto& model : package->manifest.compatible_models) declared.insert(model.id);
  EXPECT_EQ(declared, std::set<std::string>(formats::kKrea2Roster.begin(), formats::kKrea2Roster.end()));
  EXPECT_TRUE(work_folders().empty());
}

TEST(ConversionPipelineParts, ProgressIsSentWithSortedKeysAndAPercentOfAtMost100) {
  // The percent of 140 is sent as 100, while completed and total go out unchanged.
  const ConversionProgress point{"convert-factors", "Converting factors (1 of 2)", 140, 1, 2};
  // The raw strings need the x delimiter: the label ends in a parenthesis followed by a quote,
  // which would close a plain raw string there.
  EXPECT_EQ(app::conversion::lora_conversion_progress_payload(point),
            R"x({"completed":1,"label":"Converting factors (1 of 2)","percent":100,"schemaVersion":1,)x"
            R"x("stage":"convert-factors","total":2})x");
}

TEST(ConversionPipelineParts, RedactionReplacesEveryExactOccurrenceInListOrder) {
  // The longer path comes first. In the other order its folder would be replaced first, leaving
  // [private path]/a.safetensors with the file name still readable.
  const std::array<fs::path, 2> paths{"/home/u/src/a.safetensors", "/home/u/src"};
  // Both occurrences of the file are replaced, while /HOME stays because the comparison minds the
  // case.
  EXPECT_EQ(app::conversion::redact_private_path(
                "read /home/u/src/a.safetensors, then /home/u/src/a.safetensors and /HOME/u/src/b", paths),
            "read [private path], then [private path] and /HOME/u/src/b");
  // The folder is also replaced where it is just the start of a longer path; the rest, /x, stays.
  EXPECT_EQ(app::conversion::redact_private_path("in /home/u/src/x", paths), "in [private path]/x");
}

TEST(ConversionPipelineParts, TheDefaultFileNameIsTheSourceStemOrTheIdentity) {
  using app::conversion::converted_lora_file_name;
  // Only the last extension goes, so the .v2 stays in the name.
  EXPECT_EQ(converted_lora_file_name("/in/Ember Fire.v2.safetensors", "ember", "1.0"), "Ember Fire.v2.qorlora");
  // These bytes are not valid UTF-8, so the name falls back to the id and the version.
  EXPECT_EQ(converted_lora_file_name("/in/\xff\xfe.safetensors", "ember", "1.0"), "ember-1.0.qorlora");
  // A name whose only dot is its first character has no extension for std::filesystem, so the
  // whole name is the stem.
  EXPECT_EQ(converted_lora_file_name("/in/.safetensors", "ember", "1.0"), ".safetensors.qorlora");
}

TEST(ConversionPipelineParts, TheSavePathEndsInThePackageExtension) {
  using app::conversion::with_package_extension;
  // An extension that already matches in any case is kept as typed. Another one is replaced, not
  // extended, and only the last: ember.v1.zip gives ember.v1.qorlora. One that is not valid UTF-8
  // is replaced too.
  const std::vector<std::pair<fs::path, fs::path>> cases = {
      {"/out/ember", "/out/ember.qorlora"},          {"/out/ember.qorlora", "/out/ember.qorlora"},
      {"/out/ember.QorLoRA", "/out/ember.QorLoRA"},  {"/out/ember.zip", "/out/ember.qorlora"},
      {"/out/ember.v1.zip", "/out/ember.v1.qorlora"}, {"/out/ember.\xff", "/out/ember.qorlora"},
  };
  for (const auto& [chosen, used] : cases) EXPECT_EQ(with_package_extension(chosen), used) << chosen;
}

TEST(ConversionPipelineParts, TheStagingFolderIsPrivateAndNeverALink) {
  TempDir tmp;
  auto made = app::conversion::lora_conversion_staging_dir(tmp / "state");
  ASSERT_TRUE(made) << made.error().message;
  // The answer is the resolved path, so the expected one is resolved as well, in case the
  // temporary folder itself lies behind a link.
  EXPECT_EQ(*made, fs::canonical(tmp / "state/lora-conversion-staging"));
  // Exactly 0700: group and others get no access at all.
  EXPECT_EQ(fs::status(*made).permissions(), fs::perms::owner_all);

  fs::create_directories(tmp / "elsewhere");
  fs::create_directories(tmp / "linked");
  // The link leads to a real folder, so a check that follows links would accept it; the link
  // itself is what has to be refused.
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "linked/lora-conversion-staging");
  EXPECT_EQ(text_of(app::conversion::lora_conversion_staging_dir(tmp / "linked")),
            "The private LoRA staging directory is redirected or unsafe.");
  // A plain file under the folder's name makes the creation fail. The system's reason ends the
  // message, so just its start is compared.
  tmp.write("blocked/lora-conversion-staging", "a file");
  EXPECT_TRUE(text_of(app::conversion::lora_conversion_staging_dir(tmp / "blocked"))
                  .starts_with("Could not create the private LoRA staging directory: "));
}

}  // namespace
}  // namespace qor::test
