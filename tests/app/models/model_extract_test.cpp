/*
 * Tests writing a package's files into a staging folder, and the planning step that works out how
 * many bytes an install needs when an older folder can supply some of them. Extraction gets an
 * inspected manifest and the package path separately, so a test can change either one and see the
 * mismatch caught. Most failure tests also look at what is left on disk, since a failed extraction
 * must not leave a partial staging folder behind. Progress is recorded as (done, total) pairs.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/models/install_reuse.hpp"
#include "app/models/payload_extract.hpp"
#include "install_fixture.hpp"
#include "support/error_text.hpp"

namespace qor::app::models {
namespace {

namespace fs = std::filesystem;
using test::InstallFixture;
using test::ProgressLog;
using test::read_file;
using test::text_of;

using Report = std::pair<std::uint64_t, std::uint64_t>;

class ModelExtract : public testing::Test {
 protected:
  Status extract(const std::optional<fs::path>& reuse = std::nullopt) {
    return extract_verified_payload(fixture_.package_path(), package_, fixture_.staging(), reuse, log_.callback());
  }

  InstallFixture fixture_;
  // Initialised from fixture_, so fixture_ must stay declared above it. The inspection happens
  // before a test body runs; a test that changes the package and wants a matching manifest has to
  // inspect again.
  formats::model_bundle::InspectedModelPackage package_ = fixture_.inspect();
  ProgressLog log_;
};

TEST_F(ModelExtract, PlacesPayloadFilesWithoutTheirPrefixAndLicencesWhole) {
  ProgressLog plan;
  // Without a reuse folder the plan needs the full size.
  auto needed = plan_install_reuse(package_, std::nullopt, plan.callback());
  ASSERT_TRUE(needed) << needed.error().message;
  EXPECT_EQ(*needed, fixture_.total_bytes());
  // There are no candidate bytes to hash, yet a first and a last report are still made, both (0,
  // 0).
  EXPECT_EQ(plan.reports, (std::vector<Report>{{0, 0}, {0, 0}}));

  ASSERT_EQ(text_of(extract()), "ok");
  // "payload/" is dropped from the path, while "licenses/" is kept.
  EXPECT_EQ(test::files_below(fixture_.staging()),
            (std::vector<std::string>{"intake.json", "licenses/LICENSE.txt", "model/unet.bin"}));
  EXPECT_EQ(read_file(fixture_.staging() / "model/unet.bin"), std::string(3000, 'w'));
  EXPECT_EQ(read_file(fixture_.staging() / "licenses/LICENSE.txt"), "Licence terms\n");
  EXPECT_EQ(log_.first(), Report(0, fixture_.total_bytes()));
  EXPECT_EQ(log_.last(), Report(fixture_.total_bytes(), fixture_.total_bytes()));
}

// The reuse folder holds one file of each kind: identical bytes, the same size with other bytes,
// and a symbolic link to identical bytes.
TEST_F(ModelExtract, LinksOnlyAnIdenticalRegularFileOfTheReuseFolder) {
  const fs::path reuse = fixture_.dir / "model-fixture-model";
  const fs::path identical = fixture_.dir.write("model-fixture-model/model/unet.bin", std::string(3000, 'w'));
  // The size matches the declared one, so size alone cannot rule the file out. It is hashed, and
  // counted in the plan's total, before it is rejected.
  fixture_.dir.write("model-fixture-model/intake.json", std::string(fixture_.package.files[0].second.size(), 'x'));
  fs::create_directories(reuse / "licenses");
  fs::create_symlink(fixture_.dir.write("elsewhere/LICENSE.txt", "Licence terms\n"), reuse / "licenses/LICENSE.txt");

  ProgressLog plan;
  auto needed = plan_install_reuse(package_, reuse, plan.callback());
  ASSERT_TRUE(needed) << needed.error().message;
  const std::uint64_t intake = fixture_.package.files[0].second.size();
  const std::uint64_t candidates = 3000 + intake;  // the link is no candidate
  // Only the 3000 bytes of unet.bin are saved; intake.json and the licence still have to be
  // written.
  EXPECT_EQ(*needed, fixture_.total_bytes() - 3000);
  EXPECT_EQ(plan.first(), Report(0, candidates));
  EXPECT_EQ(plan.last(), Report(candidates, candidates));

  ASSERT_EQ(text_of(extract(reuse)), "ok");
  // The same inode proves a hard link and not an equal copy. The count of 2 is the old name plus
  // the staged one.
  EXPECT_EQ(test::inode_of(fixture_.staging() / "model/unet.bin"), test::inode_of(identical));
  EXPECT_EQ(test::links_of(identical), 2u);
  // A count of 1 means the file was written afresh from the package.
  EXPECT_EQ(test::links_of(fixture_.staging() / "intake.json"), 1u);
  EXPECT_EQ(read_file(fixture_.staging() / "intake.json"), fixture_.package.files[0].second);
  // symlink_status does not follow links, so this shows that the licence was staged as a real file
  // and that the link was not carried over.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(fixture_.staging() / "licenses/LICENSE.txt")));
  EXPECT_EQ(test::links_of(fixture_.staging() / "licenses/LICENSE.txt"), 1u);
  // Linked bytes count as done too, so progress still reaches the full total.
  EXPECT_EQ(log_.last(), Report(fixture_.total_bytes(), fixture_.total_bytes()));
}

TEST_F(ModelExtract, AReuseFolderOnAnotherFileSystemFailsWithTheHardLinkText) {
  struct stat shm {}, tmp {};
  // The test needs two different devices, since a hard link cannot cross file systems. The device
  // numbers are compared only when both stat calls succeeded.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(fixture_.dir.path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev) {
    GTEST_SKIP() << "needs /dev/shm on a file system of its own";
  }
  // The process id keeps test processes running at the same time out of each other's folder.
  const fs::path reuse = fs::path("/dev/shm") / ("qor-reuse-" + std::to_string(::getpid()));
  fs::create_directories(reuse / "model");
  { std::ofstream(reuse / "model/unet.bin") << std::string(3000, 'w'); }
  const Status status = extract(reuse);
  // Cleaned up before the checks, because this folder is outside the fixture's temporary folder.
  // The outcome is already held in status.
  fs::remove_all(reuse);
  // The file is identical and so qualifies for reuse; the link call itself then fails, and
  // extraction reports that instead of copying the bytes.
  EXPECT_EQ(text_of(status),
            "Could not reuse " + (reuse / "model/unet.bin").string() + " with a hardlink: Invalid cross-device link");
  EXPECT_FALSE(test::exists_no_follow(fixture_.staging()));
}

TEST_F(ModelExtract, APathOutsidePayloadAndLicencesIsRefusedByPlanAndExtraction) {
  // Added to the manifest in memory after inspection, so the planner and the extraction must each
  // check paths themselves. They word the refusal differently.
  package_.manifest.files.push_back({"docs/readme.txt", 4, std::string(64, 'a')});
  EXPECT_EQ(text_of(plan_install_reuse(package_, std::nullopt, log_.callback())),
            "Invalid install inventory path docs/readme.txt");
  EXPECT_EQ(text_of(extract()), "installable file is outside payload/licenses: docs/readme.txt");
  EXPECT_FALSE(test::exists_no_follow(fixture_.staging()));
  // The parent folder has been created by this point, while the staging folder itself is absent.
  EXPECT_TRUE(fs::is_directory(fixture_.staging().parent_path()));
}

TEST_F(ModelExtract, AnUntrustedPublisherIsRefusedBeforeAnythingIsCreated) {
  package_.publisher_trusted = false;
  EXPECT_EQ(text_of(extract()), "publisher " + package_.manifest.publisher_key_id + " is not trusted");
  // Trust is checked earlier than paths are: here not even the parent of the staging folder
  // exists, and no progress was reported.
  EXPECT_FALSE(test::exists_no_follow(fixture_.staging().parent_path()));
  EXPECT_TRUE(log_.reports.empty());
}

TEST_F(ModelExtract, AnythingAtTheStagingPathIsRefusedAndLeftAsItWas) {
  // Even an empty folder counts as occupied, and it must survive the refusal.
  fs::create_directories(fixture_.staging());
  EXPECT_EQ(text_of(extract()), "refusing to extract over existing path " + fixture_.staging().string());
  EXPECT_TRUE(fs::is_empty(fixture_.staging()));
  fs::remove(fixture_.staging());

  // The link dangles, so an existence check that follows links would see nothing here. Extraction
  // must neither replace the link nor create its target.
  fs::create_symlink(fixture_.dir / "nowhere", fixture_.staging());
  EXPECT_EQ(text_of(extract()), "refusing to extract over existing path " + fixture_.staging().string());
  EXPECT_TRUE(fs::is_symlink(fixture_.staging()));
  EXPECT_FALSE(test::exists_no_follow(fixture_.dir / "nowhere"));
}

TEST_F(ModelExtract, ACancellationInTheMiddleOfAFileRemovesTheStagingFolder) {
  fixture_.package.put("payload/model/unet.bin", std::string(5 << 20, 'u'));
  // package_ still describes the 3000-byte file, so the package is inspected again to declare the
  // 5 MiB one.
  package_ = fixture_.inspect();
  bool cancelled = false;
  const Status status = extract_verified_payload(
      fixture_.package_path(), package_, fixture_.staging(), std::nullopt,
      [&](std::uint64_t done, std::uint64_t total) -> Status {
        // The first report inside the large file.
        if (done > 4096 && done < total) {
          // Noted inside the callback because the staging folder is gone afterwards; it proves
          // that a partly written file existed to be removed.
          cancelled = fs::exists(fixture_.staging() / "model/unet.bin");
          return fail(test::kCancelled);
        }
        return {};
      });
  EXPECT_EQ(text_of(status), test::kCancelled);
  EXPECT_TRUE(cancelled) << "the cancellation came before the file was begun";
  EXPECT_FALSE(test::exists_no_follow(fixture_.staging()));
}

// The package file changes after its inspection: every byte is checked again as it is written.
struct SwappedEntry {
  // Names the test and also selects the "Absent" branch in its body, so renaming that case changes
  // what it does.
  std::string name;
  std::string content;  // of "payload/model/unet.bin" in the new archive
  std::string error;
};

class ModelExtractSwapped : public ModelExtract, public testing::WithParamInterface<SwappedEntry> {};

TEST_P(ModelExtractSwapped, FailsAndLeavesNoStagingFolder) {
  auto entries = fixture_.package.entries();
  if (GetParam().name == "Absent") {
    std::erase_if(entries, [](const test::ForgeEntry& e) { return e.name == "payload/model/unet.bin"; });
  } else {
    test::find_entry(entries, "payload/model/unet.bin")->data = GetParam().content;
  }
  // Only the archive is replaced. package_ keeps the manifest from the earlier inspection, which
  // still declares 3000 bytes of 'w'.
  fixture_.write_package(entries);
  EXPECT_EQ(text_of(extract()), GetParam().error);
  EXPECT_FALSE(test::exists_no_follow(fixture_.staging()));
}

// The lengths 2999, 3001 and 5 MiB, and 3000 bytes with a different last one, all give the same
// sentence. Only a missing entry is told apart.
INSTANTIATE_TEST_SUITE_P(
    Entries, ModelExtractSwapped,
    testing::Values(
        SwappedEntry{"OneByteShort", std::string(2999, 'w'), "Extracted file failed verification: payload/model/unet.bin"},
        SwappedEntry{"OneByteLonger", std::string(3001, 'w'), "Extracted file failed verification: payload/model/unet.bin"},
        SwappedEntry{"FarLonger", std::string(5 << 20, 'w'), "Extracted file failed verification: payload/model/unet.bin"},
        SwappedEntry{"SameSizeOtherBytes", std::string(2999, 'w') + "x",
                     "Extracted file failed verification: payload/model/unet.bin"},
        SwappedEntry{"Absent", "", "declared file is absent: payload/model/unet.bin"}),
    [](const testing::TestParamInfo<SwappedEntry>& info) { return info.param.name; });

}  // namespace
}  // namespace qor::app::models
