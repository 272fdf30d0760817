/*
 * Checks that tightening an application data entry gives 0700 to a folder and 0600 to a file,
 * while links, wrong kinds, absent paths and another user's entries are refused, and that a
 * model's id decides which root holds the model and its staging path. The first test changes real
 * entries in a temporary folder; the second only compares paths under a made-up root.
 */
#include "app/state/app_data.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace qor::app::state {
namespace {

namespace fs = std::filesystem;

// lstat makes a link report its own mode, not its target's. The mask drops the file type bits; a
// failed lstat gives 0, which matches no mode expected here.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(AppData, SecureAppDataDirRestrictsOurOwnEntriesOnly) {
  test::TempDir root;
  fs::create_directories(root / "folder");
  fs::permissions(root / "folder", fs::perms(0755));
  root.write("file", "x");
  fs::permissions(root / "file", fs::perms(0644));
  fs::create_directory_symlink(root / "folder", root / "link");

  ASSERT_TRUE(secure_app_data_dir(root / "folder", true).has_value());
  EXPECT_EQ(mode_of(root / "folder"), 0700);
  ASSERT_TRUE(secure_app_data_dir(root / "file", false).has_value());
  EXPECT_EQ(mode_of(root / "file"), 0600);

  // Widens the folder again after the 0700 above, so the closing check can tell that no refused
  // call, through the link or directly, tightened it.
  fs::permissions(root / "folder", fs::perms(0755));
  struct Refusal {
    fs::path path;
    bool folder;
    std::string cause;
  };
  std::vector<Refusal> refusals = {
      {root / "link", true, "redirected or unsafe"},
      {root / "link", false, "redirected or unsafe"},
      {root / "file", true, "Not a directory"},
      {root / "folder", false, "Is a directory"},
      {root / "missing", true, "No such file or directory"},
  };
  // Only root can give a file to another user, so the ownership case joins the list only then.
  if (::geteuid() == 0) {
    root.write("theirs", "x");
    ASSERT_EQ(::chown((root / "theirs").c_str(), 65534, 65534), 0);
    refusals.push_back({root / "theirs", false, "the entry belongs to another user"});
  }
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.path.string());
    auto secured = secure_app_data_dir(r.path, r.folder);
    ASSERT_FALSE(secured.has_value());
    EXPECT_EQ(secured.error().message, "Could not secure application data: " + r.cause);
  }
  EXPECT_EQ(mode_of(root / "folder"), 0755);
}

TEST(AppData, PlacesModelRootsAndStagingByModelKind) {
  auto layout = platform::layout_from_env({{"QORVANE_ROOT", "/q"}}, "").value();
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(managed_model_root(layout, "qor-caption-llm"), "/q/data/assistant");
  EXPECT_EQ(managed_model_root(layout, "qor-image-classifier"), "/q/data/assistant");
  // The id must match whole and in the same case: one added character or capitals lead to
  // managed-models.
  EXPECT_EQ(managed_model_root(layout, "qor-caption-llm2"), "/q/data/managed-models");
  EXPECT_EQ(managed_model_root(layout, "QOR-CAPTION-LLM"), "/q/data/managed-models");
  EXPECT_EQ(managed_model_root(layout, "qor-krea2-snapdragon"), "/q/data/managed-models");
  EXPECT_EQ(model_staging_path(layout, "caption-v1", "qor-caption-llm"),
            fs::path("/q/data/assistant/.staging-caption-v1-" + pid));
  EXPECT_EQ(model_staging_path(layout, "krea2_turbo", "qor-krea2-snapdragon"),
            fs::path("/q/data/managed-models/.staging-krea2_turbo-" + pid));
}

}  // namespace
}  // namespace qor::app::state
