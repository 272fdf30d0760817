/*
 * Publishes staged packages inside a temporary folder and checks what the disk looks like
 * afterwards, on success and on refusal. Publishing a model hard-links its QNN context files with
 * an archive and then renames the staging folder to its final name; the assistant and managed
 * package publishers take no archive. The tests follow inodes and link counts to tell a shared
 * file from an equal copy. Refusals are checked for their exact text and for leaving no final
 * folder, and a failed rename also for undoing its own changes to the archive.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/models/context_archive.hpp"
#include "app/models/package_publish.hpp"
#include "install_fixture.hpp"
#include "support/error_text.hpp"

namespace qor::app::models {
namespace {

namespace fs = std::filesystem;
using test::exists_no_follow;
using test::inode_of;
using test::read_file;
using test::TempDir;
using test::text_of;

// A staged model folder, its final name in the managed models and its context archive.
class ModelPublish : public testing::Test {
 public:
  // Every test starts with one ordinary file and one context file in staging. The final folder and
  // the archive do not exist yet, so a test that needs them makes them itself.
  ModelPublish() {
    dir_.write("managed-models/.staging-sketch-1/model/unet.bin", "weights");
    dir_.write("managed-models/.staging-sketch-1/model/unet_qairt_context.bin", "context graph");
  }

  // The three paths are public because the case lambdas further down receive the fixture from
  // outside and build their situations with them.
  fs::path staging() const { return dir_ / "managed-models/.staging-sketch-1"; }
  // A sibling of the staging folder, so publishing can be a plain rename within one directory.
  fs::path final_folder() const { return dir_ / "managed-models/sketch"; }
  fs::path archive() const { return dir_ / "qnn-compiled/sketch"; }

  Status publish() { return publish_managed_model(staging(), final_folder(), archive()); }

 protected:
  TempDir dir_;
};

TEST_F(ModelPublish, AModelsContextFileAndItsArchiveEntryAreOneFile) {
  ASSERT_EQ(text_of(publish()), "ok");
  EXPECT_FALSE(exists_no_follow(staging()));
  const fs::path published = final_folder() / "model/unet_qairt_context.bin";
  EXPECT_EQ(read_file(published), "context graph");
  // Equal inodes prove one file under two names; equal contents alone would also fit a copy, which
  // takes the space twice.
  EXPECT_EQ(inode_of(published), inode_of(archive() / "model/unet_qairt_context.bin"));
  // Only the context file is archived; the weights stay out.
  EXPECT_EQ(test::files_below(archive()), std::vector<std::string>{"model/unet_qairt_context.bin"});
}

TEST_F(ModelPublish, AnExistingFinalFolderChangesNothingNotEvenTheArchive) {
  fs::create_directories(final_folder());
  EXPECT_EQ(text_of(publish()), "This managed model package is already installed.");
  // Not even the archive's parent folder was made, so the occupied name is noticed before the
  // first write.
  EXPECT_FALSE(exists_no_follow(archive().parent_path()));
  EXPECT_TRUE(fs::is_empty(final_folder()));
  EXPECT_EQ(test::files_below(staging()), (std::vector<std::string>{"model/unet.bin", "model/unet_qairt_context.bin"}));
}

TEST_F(ModelPublish, AFailedFinalRenameRemovesOnlyWhatThePublicationMadeInTheArchive) {
  // A second context two folders down makes the publication create ctx and ctx/deep in the
  // archive, which a rollback then has to remove again.
  dir_.write("managed-models/.staging-sketch-1/ctx/deep/m_qairt_context.bin", "second graph");
  // This entry belongs to no staged file. It shares the model folder with a new entry, so the
  // cleanup must remove single files and not whole folders.
  const fs::path kept = dir_.write("qnn-compiled/sketch/model/older_qairt_context.bin", "older");
  // The final folder's parent is missing, so only the rename itself can fail.
  const fs::path unreachable = dir_ / "missing/sketch";
  EXPECT_EQ(text_of(publish_managed_model(staging(), unreachable, archive())),
            "Could not atomically publish the managed model: No such file or directory");
  EXPECT_EQ(test::files_below(archive()), std::vector<std::string>{"model/older_qairt_context.bin"});
  // Folders the publication made go together with their files, while the model folder that was
  // there before stays.
  EXPECT_FALSE(exists_no_follow(archive() / "ctx"));
  EXPECT_EQ(read_file(kept), "older");
  // A count of 1 means no archive name still points to the staged file.
  EXPECT_EQ(test::links_of(staging() / "model/unet_qairt_context.bin"), 1u);

  // The archive folder itself goes only when the publication made it.
  fs::remove_all(dir_ / "qnn-compiled");
  EXPECT_NE(text_of(publish_managed_model(staging(), unreachable, archive())), "ok");
  // The sketch folder was made by this attempt and is gone again; its parent remains, empty.
  EXPECT_TRUE(fs::is_empty(dir_ / "qnn-compiled"));

  // The staging folder was left as it was: publishing it properly now succeeds.
  ASSERT_EQ(text_of(publish()), "ok");
  // Two links, the published file and its archive entry, show that the earlier failures left
  // nothing that hinders a later attempt.
  EXPECT_EQ(test::links_of(final_folder() / "ctx/deep/m_qairt_context.bin"), 2u);
}

TEST_F(ModelPublish, AnIdenticalArchiveEntryIsReusedAndTheStagedFileBecomesItsLink) {
  const fs::path existing = dir_.write("qnn-compiled/sketch/model/unet_qairt_context.bin", "context graph");
  // Taken before publishing, so the checks below can tell whether the old entry was kept or
  // replaced by an equal one.
  const ino_t archived = inode_of(existing);
  ASSERT_EQ(text_of(publish()), "ok");
  EXPECT_EQ(inode_of(existing), archived);
  // The staged copy gives way to the archive's file: the published name now has the inode that was
  // in the archive first.
  EXPECT_EQ(inode_of(final_folder() / "model/unet_qairt_context.bin"), archived);
  // The full listing also shows that swapping the file for a link left no temporary name behind.
  EXPECT_EQ(test::files_below(final_folder()), (std::vector<std::string>{"model/unet.bin", "model/unet_qairt_context.bin"}));
}

TEST_F(ModelPublish, AnArchiveEntryWithOtherBytesIsRefusedAndNothingIsPublished) {
  // Both texts are 13 bytes long, so a comparison by size would take them for the same file; the
  // refusal has to come from the bytes.
  dir_.write("qnn-compiled/sketch/model/unet_qairt_context.bin", "another graph");
  const fs::path dest = archive() / "model/unet_qairt_context.bin";
  EXPECT_EQ(text_of(publish()), "The context archive contains different bytes for " + dest.string() + ".");
  EXPECT_FALSE(exists_no_follow(final_folder()));
  // Neither side is overwritten: the archive keeps its bytes, and the staged file keeps its own.
  EXPECT_EQ(read_file(dest), "another graph");
  EXPECT_EQ(read_file(staging() / "model/unet_qairt_context.bin"), "context graph");
}

// One situation of the archive or the staged tree, and what publishing makes of it.
struct ArchiveCase {
  std::string name;
  std::function<void(ModelPublish&, const TempDir&)> arrange;
  // A function rather than a string, because several texts contain paths of the temporary folder,
  // which exist only once the fixture is built.
  std::function<std::string(const ModelPublish&)> error;
};

class ModelPublishRefused : public ModelPublish, public testing::WithParamInterface<ArchiveCase> {};

TEST_P(ModelPublishRefused, BeforeTheFinalFolderExists) {
  // The situation is arranged first, on top of the staged files from the constructor; the expected
  // text is asked for only after publishing.
  GetParam().arrange(*this, dir_);
  EXPECT_EQ(text_of(publish()), GetParam().error(*this));
  EXPECT_FALSE(exists_no_follow(final_folder()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModelPublishRefused,
    testing::Values(
        ArchiveCase{"NoContextFile",
                    [](ModelPublish& p, const TempDir&) { fs::remove(p.staging() / "model/unet_qairt_context.bin"); },
                    [](const ModelPublish&) { return std::string("The package contains no QNN context files."); }},
        ArchiveCase{"UpperCaseSuffixIsNoContextFile",
                    [](ModelPublish& p, const TempDir&) {
                      // The suffix is matched with regard to case, so after this rename the
                      // package counts as having no context file.
                      fs::rename(p.staging() / "model/unet_qairt_context.bin", p.staging() / "model/unet_QAIRT_CONTEXT.bin");
                    },
                    [](const ModelPublish&) { return std::string("The package contains no QNN context files."); }},
        ArchiveCase{"NamesThatDifferOnlyInCase",
                    [](ModelPublish&, const TempDir& dir) {
                      // The two names are distinct files here but equal when case is ignored, and
                      // publishing refuses the pair.
                      dir.write("managed-models/.staging-sketch-1/model/UNET_qairt_context.bin", "x");
                    },
                    [](const ModelPublish&) { return std::string("The package contains duplicate context paths."); }},
        ArchiveCase{"LinkInTheStagedTree",
                    [](ModelPublish& p, const TempDir&) {
                      // The link points to its own parent folder, so a walk that followed links
                      // would go round in circles.
                      fs::create_directory_symlink(p.staging() / "model", p.staging() / "model/loop");
                    },
                    [](const ModelPublish& p) {
                      return "Links are not allowed in managed packages: " + (p.staging() / "model/loop").string();
                    }},
        ArchiveCase{"ArchiveFolderIsALink",
                    [](ModelPublish& p, const TempDir& dir) {
                      fs::create_directories(dir / "elsewhere");
                      // The archive's parent must exist before a link can be made in it. The
                      // link's target is a real, empty folder, so only the link itself can cause
                      // the refusal.
                      fs::create_directories(p.archive().parent_path());
                      fs::create_directory_symlink(dir / "elsewhere", p.archive());
                    },
                    [](const ModelPublish&) { return std::string("The context archive directory is unsafe."); }},
        ArchiveCase{"ArchiveSubfolderIsALink",
                    [](ModelPublish& p, const TempDir& dir) {
                      fs::create_directories(dir / "elsewhere");
                      fs::create_directories(p.archive());
                      // The archive folder is genuine this time and the link sits one level down,
                      // so each folder on the way to an entry has to be checked, not just the top
                      // one.
                      fs::create_directory_symlink(dir / "elsewhere", p.archive() / "model");
                    },
                    [](const ModelPublish& p) {
                      return "The context archive directory is unsafe: " + (p.archive() / "model").string() + ".";
                    }},
        ArchiveCase{"ArchiveEntryIsAFolder",
                    [](ModelPublish& p, const TempDir&) {
                      // A folder stands under the very name the context file's entry needs.
                      fs::create_directories(p.archive() / "model/unet_qairt_context.bin");
                    },
                    [](const ModelPublish& p) {
                      return "The context archive entry is unsafe: " +
                             (p.archive() / "model/unet_qairt_context.bin").string() + ".";
                    }},
        ArchiveCase{"ArchiveEntryIsALink",
                    [](ModelPublish& p, const TempDir&) {
                      fs::create_directories(p.archive() / "model");
                      // The link leads to the staged file itself, so a comparison that followed it
                      // would find identical bytes and take the entry as reusable. It has to be
                      // refused for being a link.
                      fs::create_symlink(p.staging() / "model/unet_qairt_context.bin",
                                         p.archive() / "model/unet_qairt_context.bin");
                    },
                    [](const ModelPublish& p) {
                      return "The context archive entry is unsafe: " +
                             (p.archive() / "model/unet_qairt_context.bin").string() + ".";
                    }}),
    [](const testing::TestParamInfo<ArchiveCase>& info) { return info.param.name; });

// The checks all three publishers make first, each with its own texts.
struct Publisher {
  std::string name;
  // All three publishers are called with staging, final folder and archive; the two that take no
  // archive are wrapped in lambdas that drop the third argument.
  std::function<Status(const fs::path&, const fs::path&, const fs::path&)> publish;
  std::string already_installed;
  // Only the start of the message; the system's error text follows it.
  std::string missing;
  std::string unsafe;
};

// Runs the same staged folder through each publisher, so the shared checks are held to the same
// behaviour and differ only in their wording.
class ModelPublishers : public ModelPublish, public testing::WithParamInterface<Publisher> {
 protected:
  Status run() { return GetParam().publish(staging(), final_folder(), archive()); }
};

TEST_P(ModelPublishers, RenameAPlainStagingFolderOntoAFreeFinalName) {
  ASSERT_EQ(text_of(run()), "ok");
  EXPECT_FALSE(exists_no_follow(staging()));
  EXPECT_EQ(read_file(final_folder() / "model/unet.bin"), "weights");
}

TEST_P(ModelPublishers, RefuseAnOccupiedFinalNameAMissingOrRedirectedStagingFolder) {
  // The link leads nowhere, so a test for existence that follows links would call the name free.
  // The name is occupied all the same and must be refused.
  fs::create_symlink(dir_ / "nowhere", final_folder());
  EXPECT_EQ(text_of(run()), GetParam().already_installed);
  // The name has to be free again, or the following calls would stop at the occupied name and
  // never reach the staging checks.
  fs::remove(final_folder());

  fs::rename(staging(), dir_ / "staged-elsewhere");
  EXPECT_EQ(text_of(run()), GetParam().missing + "No such file or directory");

  // The folder behind the link is the complete staged package, so the link alone is the reason for
  // the refusal.
  fs::create_directory_symlink(dir_ / "staged-elsewhere", staging());
  EXPECT_EQ(text_of(run()), GetParam().unsafe);
  fs::remove(staging());

  // A plain file at the staging path exists but is no folder, and gets the same text as the link.
  dir_.write("managed-models/.staging-sketch-1", "a file");
  EXPECT_EQ(text_of(run()), GetParam().unsafe);
  // None of the three refused staging paths may leave anything at the final name.
  EXPECT_FALSE(exists_no_follow(final_folder()));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ModelPublishers,
    testing::Values(
        Publisher{"Model", publish_managed_model, "This managed model package is already installed.",
                  "The model staging directory is missing: ", "The model staging directory is unsafe."},
        Publisher{"Assistant",
                  [](const fs::path& s, const fs::path& f, const fs::path&) { return publish_assistant_package(s, f); },
                  "This assistant package is already installed.", "The assistant staging directory is missing: ",
                  "The assistant staging directory is unsafe."},
        Publisher{"ManagedPackage",
                  [](const fs::path& s, const fs::path& f, const fs::path&) { return publish_managed_package(s, f); },
                  "This managed package is already installed.", "The package staging directory is missing: ",
                  "The package staging directory is unsafe."}),
    [](const testing::TestParamInfo<Publisher>& info) { return info.param.name; });

TEST_F(ModelPublish, AnAssistantPackageNeedsNoContextFileAndGetsItsFinalParentMade) {
  // Without its context file this folder would be refused as a model, but an assistant package is
  // published all the same.
  fs::remove(staging() / "model/unet_qairt_context.bin");
  // The assistant folder does not exist yet, and the publisher has to create it.
  const fs::path assistant = dir_ / "assistant/caption";
  ASSERT_EQ(text_of(publish_assistant_package(staging(), assistant)), "ok");
  EXPECT_EQ(read_file(assistant / "model/unet.bin"), "weights");
  // The counterpart: the managed package publisher does not make a missing parent, so its rename
  // fails. The assistant folder just published serves as its staging folder.
  EXPECT_EQ(text_of(publish_managed_package(assistant, dir_ / "missing/utility")),
            "Could not atomically publish the managed package: No such file or directory");
}

TEST_F(ModelPublish, FindsContextFilesDepthFirstInNameOrder) {
  dir_.write("managed-models/.staging-sketch-1/a/z_qairt_context.bin", "a");
  dir_.write("managed-models/.staging-sketch-1/a/b/y_qairt_context.bin", "b");
  // The suffix must end the name, so the .txt after it rules this file out.
  dir_.write("managed-models/.staging-sketch-1/a_qairt_context.bin.txt", "not one");
  // A name that is not valid UTF-8 is passed over without an error: the search still answers "ok"
  // and the file is missing from the list.
  dir_.write("managed-models/.staging-sketch-1/\xff_qairt_context.bin", "not UTF-8");
  std::vector<fs::path> found;
  ASSERT_EQ(text_of(find_qnn_context_files(staging(), found)), "ok");
  // Folder b sorts before z_qairt_context.bin inside a, so its file comes first; the rest of a
  // follows, and then model.
  EXPECT_EQ(found, (std::vector<fs::path>{staging() / "a/b/y_qairt_context.bin", staging() / "a/z_qairt_context.bin",
                                          staging() / "model/unet_qairt_context.bin"}));
}

}  // namespace
}  // namespace qor::app::models
