// The workers that run under model maintenance: the lookup of an installed model, its
// verification, the hardlink repair through the package publisher, and the removal to the Trash.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "app/models/hardlink_repair.hpp"
#include "app/models/maintenance_commands.hpp"
#include "app/models/managed_model_lookup.hpp"
#include "app/models/model_removal.hpp"
#include "maintenance_fixture.hpp"
#include "support/error_text.hpp"

namespace qor::app::models {
namespace {

using test::exists_no_follow;
using test::inode_of;
using test::text_of;

// The lookup gives this same text for a linked folder and for an absent one, and the removal
// lookup gives it for a link too, so the message alone does not tell the cases apart.
constexpr const char* kMissing = "The selected managed model package is missing or unsafe.";
// Relative to a package folder. The context archive repeats the package's layout, so the tests
// join this path to the installed folder and to the archive folder alike.
constexpr const char* kContext = "model/unet_qairt_context.bin";

// Adds what the worker tests need on top of the shared maintenance fixture: a way to break a
// hardlink or a single byte of an installed file, and a way to list what reached the Trash.
class ModelMaintenanceWorkers : public ModelMaintenanceFixture {
 protected:
  // Replaces a file by a copy of its bytes with one byte changed at `at`, or an exact copy.
  void replace_by_copy(const fs::path& file, std::optional<std::size_t> at = std::nullopt) {
    // The bytes have to be in memory before the file is removed, because the new file is written
    // from them.
    std::string bytes = test::read_file(file);
    // XOR with 1 flips the lowest bit, so the byte always differs while the file's length stays
    // the same; a check of sizes alone would not notice. `at` must lie inside the file.
    if (at) bytes[*at] = static_cast<char>(bytes[*at] ^ 1);
    // Removing the name first makes the write below create a new file with its own inode. Writing
    // into the old file instead would change the bytes behind its other hardlinks as well, the
    // archive's entry included.
    fs::remove(file);
    // The fixture's write takes a path below the temporary folder, so the absolute path is turned
    // back into a relative one.
    tmp_.write(fs::relative(file, tmp_.path()).string(), bytes);
  }
  // Returns the names in one subfolder of the Trash, "files" or "info", without descending into
  // them: a trashed package counts as one entry however many files it holds.
  std::vector<std::string> trash_entries(const char* sub) const {
    std::vector<std::string> names;
    const fs::path dir = services_.layout.home_trash / sub;
    // A missing subfolder counts as empty; the directory iterator would throw on it.
    if (!fs::exists(dir)) return names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so sorting keeps the result the same from run to
    // run.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(ModelMaintenanceWorkers, ModelMaintenanceLookupRefusesALinkedMissingOrMismatchedFolder) {
  install(test::npu_model_package("sketch-model"));
  // The link leads to a complete, valid package, so a refusal can only come from the link itself
  // and not from what stands behind it.
  fs::create_directory_symlink(folder("sketch-model"), folder("linked-model"));
  // A full copy keeps the receipt of sketch-model under another folder name, which sets up the
  // mismatch checked below.
  fs::copy(folder("sketch-model"), folder("copied-model"), fs::copy_options::recursive);

  EXPECT_EQ(text_of(find_managed_model(services_.layout, "linked-model")), kMissing);
  EXPECT_EQ(text_of(find_managed_model(services_.layout, "absent-model")), kMissing);
  EXPECT_EQ(text_of(find_managed_model_for_removal(services_.layout, "linked-model")), kMissing);
  // The copied receipt verifies, but it names another package.
  EXPECT_EQ(text_of(find_managed_model(services_.layout, "copied-model")),
            "The installed package receipt does not match this model.");
  auto found = find_managed_model(services_.layout, "sketch-model");
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->folder, services_.layout.managed_models_dir / "sketch-model");
  EXPECT_EQ(found->manifest.name, "Sketch");
}

TEST_F(ModelMaintenanceWorkers, ModelMaintenanceVerifyAnswersTheVerifiedManifestOfAnNpuPackage) {
  const auto package = test::npu_model_package("sketch-model");
  install(package);
  auto verified = verify_installed_model(services_, "sketch-model");
  ASSERT_TRUE(verified) << verified.error().message;
  // The whole answer is compared as text, so an added, missing or renamed key fails here too. The
  // byte count comes from the package's own manifest rather than from a literal.
  EXPECT_EQ(json::to_compact(*verified),
            R"({"files":4,"installedBytes":)" + std::to_string(package.manifest.installed_bytes) +
                R"(,"name":"Sketch","ok":true,"packageId":"sketch-model","version":"1.0.0+build_7"})");
  // Comparing the full list shows that one verification makes exactly one begin and one end call
  // to the engine, in that order.
  EXPECT_EQ(engine_->calls, (std::vector<std::string>{begin_call("sketch-model"), kEndCall}));
  EXPECT_TRUE(coordinator_free());

  // A context copy that lost its archive link fails the publisher's check.
  replace_by_copy(folder("sketch-model") / kContext);
  // The copy has identical bytes, so comparing contents would find nothing wrong; only the lost
  // link makes verification fail.
  EXPECT_EQ(text_of(verify_installed_model(services_, "sketch-model")),
            "The context file is not hard-linked to its archive entry: model/unet_qairt_context.bin");
}

TEST_F(ModelMaintenanceWorkers, ModelMaintenanceVerifiesACpuPackageWithoutThePublisher) {
  install(test::face_restore_package("face-model"));
  // With the script gone, a success below shows that verifying this package does not depend on the
  // publisher.
  fs::remove(publisher_script());
  auto verified = verify_installed_model(services_, "face-model");
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_EQ(json::to_compact(*verified->find("name")), R"("Faces")");

  // Byte 100 changes but the length does not, so the failure has to come from the file's contents.
  replace_by_copy(folder("face-model") / "model.bin", 100);
  EXPECT_EQ(text_of(verify_installed_model(services_, "face-model")), "Installed file failed verification: model.bin");
  // The coordinator has to be free after a failed verification as well as after a successful one;
  // otherwise later work on the models would stay locked out.
  EXPECT_TRUE(coordinator_free());
}

TEST_F(ModelMaintenanceWorkers, ModelMaintenanceLegacyReceiptCannotBeVerifiedButIsRemoved) {
  auto legacy = test::face_restore_package("legacy-model");
  // The receipt is written by hand as the bare encoded manifest, which the workers treat as a
  // legacy unsigned one. Nothing else is put into the folder, so the tests below work on a package
  // that consists of its receipt alone.
  tmp_.write(fs::relative(folder("legacy-model") / ".qormodel-install.json", tmp_.path()).string(),
             formats::model_bundle::encode_model_manifest(legacy.manifest));
  EXPECT_EQ(text_of(verify_installed_model(services_, "legacy-model")),
            "This package has a legacy unsigned receipt. Reinstall it from its original .qormodel file to restore "
            "Verify and Repair.");
  // Removal accepts the same receipt that verification has just refused, so a user can still get
  // rid of such a package.
  auto removed = uninstall_managed_model(services_, "legacy-model");
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(json::to_compact(*removed),
            R"({"cleanupWarning":null,"name":"Faces","ok":true,"packageId":"legacy-model","recoverable":true})");
  EXPECT_FALSE(exists_no_follow(folder("legacy-model")));
}

TEST_F(ModelMaintenanceWorkers, ModelMaintenanceRepairRelinksALostContextLinkThroughThePublisher) {
  install(test::npu_model_package("sketch-model"));
  const fs::path installed = folder("sketch-model") / kContext;
  replace_by_copy(installed);
  // Checks the premise: if both names still shared an inode, the repair would have nothing to do
  // and the checks below would prove little.
  ASSERT_NE(inode_of(installed), inode_of(archive("sketch-model") / kContext));

  auto repaired = repair_installed_model(services_, "sketch-model");
  ASSERT_TRUE(repaired) << repaired.error().message;
  // One context was copied, so one is counted as relinked.
  EXPECT_EQ(json::to_compact(*repaired),
            R"({"detail":"The package hardlinks were repaired and verified.","name":"Sketch","ok":true,)"
            R"("packageId":"sketch-model","reclaimedGiB":0.0,"relinkedContexts":1})");
  EXPECT_EQ(inode_of(installed), inode_of(archive("sketch-model") / kContext));
  // Verification refuses a context without its archive link, so this success confirms the repair
  // by a second route.
  EXPECT_TRUE(verify_installed_model(services_, "sketch-model"));
  EXPECT_TRUE(coordinator_free());
}

TEST_F(ModelMaintenanceWorkers, ModelMaintenanceRepairOfACpuPackageRunsNoPublisher) {
  install(test::face_restore_package("face-model"));
  fs::remove(publisher_script());
  auto repaired = repair_installed_model(services_, "face-model");
  ASSERT_TRUE(repaired) << repaired.error().message;
  // The answer for a package without contexts leaves out the reclaimedGiB and relinkedContexts
  // keys instead of reporting them as zero.
  EXPECT_EQ(json::to_compact(*repaired),
            R"({"detail":"The signed package is intact. This package has no QNN context hardlinks to repair.",)"
            R"("name":"Faces","ok":true,"packageId":"face-model"})");
}

TEST_F(ModelMaintenanceWorkers, ModelMaintenanceRepairVerifiesThePackageBeforeLookingForThePublisher) {
  install(test::npu_model_package("sketch-model"));
  fs::remove(publisher_script());
  // Two things are now wrong at once, a damaged file and a missing script. The error that comes
  // back shows which check runs first: the damage is reported, so a broken package never reaches
  // the publisher.
  replace_by_copy(folder("sketch-model") / "model/unet.bin", 0);
  EXPECT_EQ(text_of(repair_installed_model(services_, "sketch-model")),
            "Installed file failed verification: model/unet.bin");
  // An id that climbs out of the models folder is refused as an id, with a text different from the
  // one for a missing package.
  EXPECT_EQ(text_of(repair_installed_model(services_, "../sketch-model")), "Select a valid installed model.");
}

// One way the publisher can end: `script` is the Python source that stands in for it, and
// `expected` is the resulting error text, or "ok" for a success.
struct PublisherEnding {
  std::string name;
  std::string script;
  std::string expected;
};

// GoogleTest uses this to show a parameter by its name; without it the struct would be printed as
// raw bytes.
void PrintTo(const PublisherEnding& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class ModelMaintenanceRepairEnding : public ModelMaintenanceWorkers,
                                     public testing::WithParamInterface<PublisherEnding> {};

TEST_P(ModelMaintenanceRepairEnding, ModelMaintenanceRepairAnswersThePublishersEnding) {
  install(test::npu_model_package("sketch-model"));
  // The package itself is left intact, so the answer depends on the script alone.
  set_publisher_script(GetParam().script);
  EXPECT_EQ(text_of(repair_installed_model(services_, "sketch-model")), GetParam().expected);
  EXPECT_TRUE(coordinator_free());
}

// The failing script prints a well-formed report first, so the exit code 3 must outweigh the
// output. The oversized report starts with a valid 26-byte line and adds 1048576 bytes, 1048602 in
// all, and is refused despite that line. The last script writes 4000000 bytes to stderr, far more
// than a pipe usually holds: it would block before printing its report if nobody drained that
// stream, and the repair still has to succeed.
INSTANTIATE_TEST_SUITE_P(
    Endings, ModelMaintenanceRepairEnding,
    testing::Values(
        PublisherEnding{"AFailureExit",
                        "import sys\nprint('relinked x')\nprint('Reclaimed 1 GB in 1 files')\n"
                        "print('details', file=sys.stderr)\nsys.exit(3)\n",
                        std::string(kRepairFailed)},
        PublisherEnding{"AReportWithoutAReclaimedLine", "print('relinked x')\n", std::string(kInvalidRepairReport)},
        PublisherEnding{"AReportOverOneMebibyte",
                        "import sys\nsys.stdout.write('Reclaimed 1 GB in 1 files\\n' + 'x' * 1048576)\n",
                        std::string(kInvalidRepairReport)},
        PublisherEnding{"MuchDiagnosticOutput",
                        "import sys\nsys.stderr.write('e' * 4000000)\nprint('Reclaimed 2 GB in 1 files')\n", "ok"}),
    [](const testing::TestParamInfo<PublisherEnding>& info) { return info.param.name; });

TEST_F(ModelMaintenanceWorkers, ModelMaintenanceRepairKillsAPublisherPastItsDeadlineAndFreesTheGuard) {
  install(test::npu_model_package("sketch-model"));
  // The script and a child it leaves behind would run for a minute.
  set_publisher_script("import subprocess, time\nsubprocess.Popen(['sleep', '60'])\ntime.sleep(60)\n");
  // Short enough to keep the test quick, and far below the 60 seconds that the script and its
  // child would take.
  services_.publisher.deadline = std::chrono::seconds(2);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(text_of(repair_installed_model(services_, "sketch-model")), std::string(kRepairFailed));
  // The bound is loose for slow machines but still half of the sleep. The child inherits the
  // script's output stream, so a repair that stopped only the script and then waited for that
  // stream to close would take the full minute and fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_TRUE(coordinator_free());
  // The end call must follow even when the publisher was killed, or the engine would be left
  // inside the maintenance it was told had begun.
  EXPECT_EQ(engine_->calls, (std::vector<std::string>{begin_call("sketch-model"), kEndCall}));
}

struct ReportCase {
  std::string name;
  std::string output;
  std::string expected;  // "<relinked> <reclaimed>", or the error
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

// The parser works on text alone, so these cases need no installed package and no fixture.
class ModelMaintenanceRepairReport : public testing::TestWithParam<ReportCase> {};

TEST_P(ModelMaintenanceRepairReport, ModelMaintenanceReadsTheRepairReport) {
  auto report = parse_hardlink_repair_result(GetParam().output);
  // The number goes through the JSON writer, which prints whole values with a decimal part: a
  // reclaimed size of 0 appears as "0.0".
  std::string seen = report ? std::to_string(report->relinked_contexts) + " " + json::to_compact(json::Value(report->reclaimed_gib))
                            : report.error().message;
  // Minus zero compares equal to zero, so the sign bit is read directly; a surviving sign would
  // add a word and make the comparison fail.
  if (report && std::signbit(report->reclaimed_gib)) seen += " negative";
  EXPECT_EQ(seen, GetParam().expected);
}

const std::string kInvalid(kInvalidRepairReport);

// In the first case "relinkedc.bin" lacks the space after the word and is not counted, which
// leaves 2; leading blanks and a carriage return do no harm. A Reclaimed line whose next word does
// not read as a number is passed over, so "some" gives way to the 2 on the following line. A
// number that reads but is negative or infinite ends the parse as invalid, even with a good line
// after it. 1e400 exceeds the range of a double, and a stray 0xFF byte spoils an otherwise good
// report.
INSTANTIATE_TEST_SUITE_P(
    Reports, ModelMaintenanceRepairReport,
    testing::Values(
        ReportCase{"TwoRelinkedLinesAndACount",
                   "relinked a.bin\n   relinked b.bin\r\nrelinkedc.bin\nReclaimed 1.25 GB in 2 files\n", "2 1.25"},
        ReportCase{"OnlyAZeroReclaimedLine", "Reclaimed 0", "0 0.0"},
        ReportCase{"MinusZeroIsZero", "Reclaimed -0 GB in 0 files", "0 0.0"},
        ReportCase{"ANumberWithoutTheUnit", "  Reclaimed 3.5  \n", "0 3.5"},
        ReportCase{"AWordThenANumber", "Reclaimed some GB in 1 files\nReclaimed 2 GB in 1 files\n", "0 2.0"},
        ReportCase{"ExponentAndSign", "Reclaimed +2.5e-1 GB in 1 files", "0 0.25"},
        ReportCase{"ANegativeNumberFirst", "Reclaimed -1 GB in 1 files\nReclaimed 2 GB in 1 files\n", kInvalid},
        ReportCase{"InfinityFirst", "Reclaimed infinity GB in 1 files\nReclaimed 2 GB\n", kInvalid},
        ReportCase{"NotANumber", "Reclaimed NaN GB in 1 files", kInvalid},
        ReportCase{"TooLargeForTheType", "Reclaimed 1e400 GB in 1 files", kInvalid},
        ReportCase{"LowerCaseWord", "reclaimed 2 GB in 1 files", kInvalid},
        ReportCase{"HexadecimalDoesNotRead", "Reclaimed 0x10 GB in 1 files", kInvalid},
        ReportCase{"NotUtf8", "Reclaimed 1 GB in 1 files\n\xFF", kInvalid},
        ReportCase{"ExactlyOneMebibyte",
                   [] {
                     // The line takes 26 bytes, so 1048550 filler bytes bring the text to exactly
                     // 1048576, the largest size still accepted. The filler forms a line of its
                     // own that the parser ignores.
                     std::string text = "Reclaimed 4 GB in 1 files\n";
                     return text + std::string(1048576 - text.size(), 'x');
                   }(),
                   "0 4.0"},
        ReportCase{"OneByteOverOneMebibyte",
                   [] {
                     // The same text with 1048551 filler bytes, 1048577 in all: one byte more
                     // turns a valid report into an invalid one.
                     std::string text = "Reclaimed 4 GB in 1 files\n";
                     return text + std::string(1048577 - text.size(), 'x');
                   }(),
                   kInvalid}),
    [](const testing::TestParamInfo<ReportCase>& info) { return info.param.name; });

TEST_F(ModelMaintenanceWorkers, ModelMaintenanceUninstallMovesThePackageAndItsArchiveToTheTrash) {
  install(test::npu_model_package("sketch-model"));
  auto removed = uninstall_managed_model(services_, "sketch-model");
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(json::to_compact(*removed),
            R"({"cleanupWarning":null,"name":"Sketch","ok":true,"packageId":"sketch-model","recoverable":true})");
  EXPECT_FALSE(exists_no_follow(folder("sketch-model")));
  EXPECT_FALSE(exists_no_follow(archive("sketch-model")));
  // Both folders carry the model's name; the Trash keeps them apart.
  const auto files = trash_entries("files");
  // The package and its context archive are trashed as two separate entries, each with its own
  // info file.
  ASSERT_EQ(files.size(), 2U);
  const auto infos = trash_entries("info");
  ASSERT_EQ(infos.size(), 2U);
  for (const auto& name : files) {
    // A Trash entry can be restored only through the info file that bears its name, so the two
    // lists must match name by name and not just in number.
    EXPECT_TRUE(fs::exists(services_.layout.home_trash / "info" / (name + ".trashinfo"))) << name;
    // Both entries hold the context at the same relative path, one as part of the package and one
    // as the archive's copy.
    EXPECT_TRUE(fs::is_regular_file(services_.layout.home_trash / "files" / name / kContext)) << name;
  }
  EXPECT_TRUE(coordinator_free());
}

TEST_F(ModelMaintenanceWorkers, ModelMaintenanceUninstallThatCannotMoveThePackageMovesNothing) {
  install(test::npu_model_package("sketch-model"));
  // A plain file stands where the Trash needs its folder, so the move fails with the system's "Not
  // a directory".
  tmp_.write("home/Trash/files", "not a folder");
  EXPECT_EQ(text_of(uninstall_managed_model(services_, "sketch-model")),
            "Could not move the model package to the Recycle Bin: Not a directory");
  EXPECT_TRUE(fs::is_directory(folder("sketch-model")));
  // The archive stays too: a package left in place still needs its archive link to pass
  // verification.
  EXPECT_TRUE(fs::is_regular_file(archive("sketch-model") / kContext));
}

// What stands at the context archive's name, and what the removal says and leaves of it.
struct MaintenanceArchiveCase {
  std::string name;
  // Runs after the package is installed and before it is removed. It gets the temporary folder,
  // the archive's path and the data root, and builds whatever the case needs there.
  std::function<void(const test::TempDir&, const fs::path& archive, const fs::path& data_root)> make;
  // Empty where the removal must answer a null cleanupWarning.
  std::optional<std::string_view> warning;
  bool archive_stays;
  std::size_t trashed;  // entries in the Trash afterwards
};

void PrintTo(const MaintenanceArchiveCase& c, std::ostream* os) { *os << c.name; }

class ModelMaintenanceUninstallArchive : public ModelMaintenanceWorkers,
                                         public testing::WithParamInterface<MaintenanceArchiveCase> {};

TEST_P(ModelMaintenanceUninstallArchive, ModelMaintenanceUninstallTreatsTheContextArchiveSafely) {
  install(test::face_restore_package("face-model"));
  const fs::path at = archive("face-model");
  // The face package needs no archive of its own, so whatever stands at that path comes from the
  // case.
  GetParam().make(tmp_, at, services_.layout.data_root);
  auto removed = uninstall_managed_model(services_, "face-model");
  ASSERT_TRUE(removed) << removed.error().message;
  const json::Value* warning = removed->find("cleanupWarning");
  // The key must be present even without a warning, holding null; a missing key would make the
  // pointer null and stop the test before it is read.
  ASSERT_NE(warning, nullptr);
  // The expected text gets its JSON quotes by hand, which works as long as a warning contains
  // nothing that JSON has to escape.
  EXPECT_EQ(json::to_compact(*warning),
            GetParam().warning ? "\"" + std::string(*GetParam().warning) + "\"" : std::string("null"));
  // The package goes in every case: trouble with the archive turns into a warning at most and does
  // not stop the removal.
  EXPECT_FALSE(exists_no_follow(folder("face-model")));
  // The check must not follow links, since a link to nothing would otherwise look absent although
  // it is still there.
  EXPECT_EQ(exists_no_follow(at), GetParam().archive_stays);
  // The package accounts for one entry; a second one appears only where the archive was moved as
  // well.
  EXPECT_EQ(trash_entries("files").size(), GetParam().trashed);
}

INSTANTIATE_TEST_SUITE_P(
    Archives, ModelMaintenanceUninstallArchive,
    testing::Values(
        MaintenanceArchiveCase{"None", [](const test::TempDir&, const fs::path&, const fs::path&) {}, std::nullopt, false, 1},
        MaintenanceArchiveCase{"APlainFolder",
                    [](const test::TempDir& tmp, const fs::path& at, const fs::path&) {
                      // An ordinary archive folder goes to the Trash with the package, hence two
                      // entries and no warning.
                      tmp.write(fs::relative(at / "a_qairt_context.bin", tmp.path()).string(), "ctx");
                    },
                    std::nullopt, false, 2},
        MaintenanceArchiveCase{"KeptForALegacyModelFolder",
                    [](const test::TempDir&, const fs::path& at, const fs::path& data_root) {
                      fs::create_directories(at);
                      // A folder named "model-" plus the id in the data root keeps the archive in
                      // place, and the removal says nothing about it.
                      fs::create_directories(data_root / "model-face-model");
                    },
                    std::nullopt, true, 1},
        MaintenanceArchiveCase{"ALinkToAFolder",
                    [](const test::TempDir& tmp, const fs::path& at, const fs::path&) {
                      fs::create_directories(tmp / "elsewhere");
                      // The target is a real folder, but the archive's name is a link, so the
                      // removal leaves it alone and warns.
                      fs::create_directory_symlink(tmp / "elsewhere", at);
                    },
                    kArchiveUnsafe, true, 1},
        MaintenanceArchiveCase{"ALinkToNothing",
                    [](const test::TempDir& tmp, const fs::path& at, const fs::path&) {
                      // The target does not exist. The link stays as in the case above, but this
                      // time without a warning.
                      fs::create_directory_symlink(tmp / "gone", at);
                    },
                    std::nullopt, true, 1},
        MaintenanceArchiveCase{"AFile",
                    [](const test::TempDir& tmp, const fs::path& at, const fs::path&) {
                      tmp.write(fs::relative(at, tmp.path()).string(), "not a folder");
                    },
                    kArchiveUnsafe, true, 1}),
    [](const testing::TestParamInfo<MaintenanceArchiveCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qor::app::models
