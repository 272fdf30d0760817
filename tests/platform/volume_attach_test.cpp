// The runtime volume's attach step: the pinned layout and the no-link rule on the way to the image
// (any user), and, as root inside a mount namespace of the test's own, the real read-only loop
// mount, a second start that finds it in place, a stale mount replaced, and the refusals.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fd.hpp"
#include "platform/layout.hpp"
#include "platform/volume/loop_device.hpp"
#include "platform/volume/mount_table.hpp"
#include "platform/volume/volume_attach.hpp"
#include "support/process_helpers.hpp"
#include "support/temp_dir.hpp"
#include "support/volume_images.hpp"

namespace qor::platform {
namespace {

namespace fs = std::filesystem;

// The refusals are compared as whole texts, so these two must match the messages of
// attach_runtime_volume word for word. They also tell the checks apart: a path of the wrong form
// gives the first, while a link on the way or a different file gives the second.
constexpr const char* kOutsideLayout = "The runtime image is outside the pinned cache layout.";
constexpr const char* kRedirected = "The protected runtime image path is redirected.";

// A portable root whose data root keeps its runtime volumes and the mount folder "rv".
struct VolumeRoot {
  // ASSERT macros cannot be used in a constructor, so a failed layout is recorded with EXPECT and
  // the member stays at its default. The mount folder is deliberately not created here: the tests
  // take its absence after a refusal as the sign that nothing was set up.
  VolumeRoot() {
    auto made = layout_from_env({{"QORVANE_ROOT", dir.path().native()}}, {});
    EXPECT_TRUE(made);
    if (made) layout = *made;
    fs::create_directories(layout.runtime_volumes_dir);
  }

  // Builds the path without creating anything. The digits go into the folder name and the file
  // name is fixed, so image("0123456789abcdef") ends in
  // qor-system-runtime-0123456789abcdef/qor-system-runtime.vhdx.
  fs::path image(std::string_view digits) const {
    return layout.runtime_volumes_dir / ("qor-system-runtime-" + std::string(digits)) / "qor-system-runtime.vhdx";
  }
  fs::path mount_folder() const { return layout.runtime_volume_dir; }

  test::TempDir dir;
  Layout layout;
};

UniqueFd open_read_only(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd) << path;
  return fd;
}

// Folds the outcome into one string so that a single comparison covers both: empty for success,
// otherwise the error's text. The image's descriptor closes on return, so a mount examined
// afterwards has to stand without it.
std::string attach(const VolumeRoot& root, const fs::path& image) {
  UniqueFd fd = open_read_only(image);
  auto attached = attach_runtime_volume(root.layout, image, fd.get());
  return attached ? "" : attached.error().message;
}

// The descriptor belongs to the genuine image in all cases, so nothing but the form of the path
// can bring the refusal. Spelling counts, not the target: the paths with "." and ".." lead to that
// very file and are refused as well.
TEST(VolumeAttach, RefusesAnImagePathOutsideThePinnedLayout) {
  VolumeRoot root;
  const fs::path genuine = root.image("0123456789abcdef");
  root.dir.write(fs::relative(genuine, root.dir.path()).native(), "image");
  UniqueFd fd = open_read_only(genuine);
  const fs::path volumes = root.layout.runtime_volumes_dir;
  // In order: a relative path, a "." step, a ".." step, 15 digits in place of 16, a "g" that is no
  // hex digit, another folder prefix, a volumes folder that skips the data root, and another file
  // extension.
  for (const fs::path& path : std::vector<fs::path>{
           "data/runtime-volumes/qor-system-runtime-0123456789abcdef/qor-system-runtime.vhdx",
           volumes / "qor-system-runtime-0123456789abcdef" / "." / "qor-system-runtime.vhdx",
           volumes / "qor-system-runtime-0123456789abcdef" / ".." / "qor-system-runtime-0123456789abcdef" /
               "qor-system-runtime.vhdx",
           volumes / "qor-system-runtime-0123456789abcde" / "qor-system-runtime.vhdx",
           volumes / "qor-system-runtime-0123456789abcdeg" / "qor-system-runtime.vhdx",
           volumes / "other-0123456789abcdef" / "qor-system-runtime.vhdx",
           root.dir.path() / "runtime-volumes" / "qor-system-runtime-0123456789abcdef" / "qor-system-runtime.vhdx",
           volumes / "qor-system-runtime-0123456789abcdef" / "qor-system-runtime.img",
       }) {
    auto attached = attach_runtime_volume(root.layout, path, fd.get());
    ASSERT_FALSE(attached) << path;
    EXPECT_EQ(attached.error().message, kOutsideLayout) << path;
  }
  EXPECT_FALSE(fs::exists(root.mount_folder()));
}

// All three paths have the pinned form, so they pass the layout check and reach the later one. In
// the first two the path and the descriptor lead to the same file, and the link alone must be
// noticed; the third has no link but names a different file from the open one.
TEST(VolumeAttach, RefusesALinkOnTheWayOrAnotherFileThanTheOneHandedOver) {
  VolumeRoot root;
  const fs::path real = root.dir.write("elsewhere/qor-system-runtime.vhdx", "image");
  const fs::path linked_folder = root.image("1111111111111111");
  fs::create_directory_symlink(real.parent_path(), linked_folder.parent_path());
  const fs::path linked_image = root.image("2222222222222222");
  fs::create_directories(linked_image.parent_path());
  fs::create_symlink(real, linked_image);
  const fs::path genuine = root.image("3333333333333333");
  root.dir.write(fs::relative(genuine, root.dir.path()).native(), "image");

  UniqueFd real_fd = open_read_only(real);
  for (const fs::path& path : {linked_folder, linked_image, genuine}) {
    auto attached = attach_runtime_volume(root.layout, path, real_fd.get());
    ASSERT_FALSE(attached) << path;
    EXPECT_EQ(attached.error().message, kRedirected) << path;
  }
  EXPECT_FALSE(fs::exists(root.mount_folder()));
}

TEST(VolumeAttach, MountsTheImageReadOnlyOnceAndFindsItInPlaceAtTheNextStart) {
  if (auto why = test::real_mounts_unavailable()) GTEST_SKIP() << *why;
  VolumeRoot root;
  const fs::path image = root.image("0123456789abcdef");
  test::make_volume_image(image);
  // Declared after root, so it is destroyed first, while the folder it works on still exists.
  test::UnmountAll unmount(root.mount_folder());

  ASSERT_EQ(attach(root, image), "");
  auto mounts = test::mounts_at(root.mount_folder());
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_TRUE(mounts[0].read_only()) << mounts[0].options;
  EXPECT_NE(mounts[0].options.find("nodev"), std::string::npos) << mounts[0].options;
  EXPECT_NE(mounts[0].options.find("nosuid"), std::string::npos) << mounts[0].options;
  EXPECT_EQ(mounts[0].fstype, "ext4");
  auto loops = test::loops_of(image);
  ASSERT_EQ(loops.size(), 1u);
  EXPECT_TRUE(loops[0].read_only);
  EXPECT_TRUE(loops[0].autoclear);
  EXPECT_EQ(mounts[0].source, loops[0].node().native());
  EXPECT_TRUE(fs::is_directory(root.mount_folder() / "r" / "runtimes"));

  // Attaching again must succeed by recognising the standing mount; a second mount stacked on top
  // or a second loop device would show in the counts below.
  ASSERT_EQ(attach(root, image), "");
  EXPECT_EQ(test::mounts_at(root.mount_folder()).size(), 1u);
  EXPECT_EQ(test::loops_of(image).size(), 1u);

  // Unmounted, the loop device lets go of the image by itself.
  ASSERT_EQ(::umount2(root.mount_folder().c_str(), 0), 0);
  // Polled, because the kernel may release the loop device a moment after umount2 has returned.
  EXPECT_TRUE(test::eventually([&] { return test::loops_of(image).empty(); }));
}

// What decides is whether the image behind the standing mount still exists. The loop device keeps
// the deleted file's data alive, so the first mount still works after the removal, yet it counts
// as stale and is replaced. The second one's image is still there, so a third image is refused.
TEST(VolumeAttach, ReplacesAStaleMountButRefusesOneOfAnotherImageThatStillStands) {
  if (auto why = test::real_mounts_unavailable()) GTEST_SKIP() << *why;
  VolumeRoot root;
  const fs::path gone = root.image("aaaaaaaaaaaaaaaa");
  const fs::path current = root.image("bbbbbbbbbbbbbbbb");
  const fs::path newer = root.image("cccccccccccccccc");
  test::make_volume_image(gone);
  test::make_volume_image(current);
  test::make_volume_image(newer);
  test::UnmountAll unmount(root.mount_folder());

  ASSERT_EQ(attach(root, gone), "");
  fs::remove(gone);
  ASSERT_EQ(attach(root, current), "");
  auto mounts = test::mounts_at(root.mount_folder());
  ASSERT_EQ(mounts.size(), 1u);
  ASSERT_EQ(test::loops_of(current).size(), 1u);
  EXPECT_EQ(mounts[0].source, test::loops_of(current)[0].node().native());

  // The refusal must leave things as they were: the old mount stands and no loop device is left
  // bound to the refused image.
  EXPECT_EQ(attach(root, newer), "The protected runtime mount belongs to another attached volume.");
  EXPECT_EQ(test::mounts_at(root.mount_folder()).size(), 1u);
  EXPECT_TRUE(test::loops_of(newer).empty());
}

TEST(VolumeAttach, RefusesAMountFolderThatIsNotAnEmptyRealFolder) {
  if (auto why = test::real_mounts_unavailable()) GTEST_SKIP() << *why;
  VolumeRoot root;
  const fs::path image = root.image("0123456789abcdef");
  test::make_volume_image(image);
  test::UnmountAll unmount(root.mount_folder());

  root.dir.write("data/rv/left-over.txt", "x");
  EXPECT_EQ(attach(root, image), "The runtime mount must be an empty, unredirected directory.");
  // The folder is now a link whose target is an empty directory, so emptiness cannot be the reason
  // for the second refusal; the link has to be.
  fs::remove_all(root.mount_folder());
  fs::create_directory(root.dir / "elsewhere");
  fs::create_directory_symlink(root.dir / "elsewhere", root.mount_folder());
  EXPECT_EQ(attach(root, image), "The runtime mount must be an empty, unredirected directory.");
  EXPECT_TRUE(test::mounts_at(root.dir / "elsewhere").empty());
  EXPECT_TRUE(test::loops_of(image).empty());
}

TEST(VolumeAttach, AnImageWithoutItsStoreIsNotAvailableAtTheProtectedStore) {
  if (auto why = test::real_mounts_unavailable()) GTEST_SKIP() << *why;
  VolumeRoot root;
  const fs::path image = root.image("0123456789abcdef");
  test::make_volume_image(image, false);
  test::UnmountAll unmount(root.mount_folder());

  EXPECT_EQ(attach(root, image), "The runtime disk is not available at its protected store.");
}

TEST(MountTable, ReadsTheKernelsLinesWithTheirEscapesAndRefusesAnotherShape) {
  // The first line has an optional field, master:1, before the lone dash and the second has none,
  // so the fields after the dash can't be found at a fixed position. The kernel writes a space in
  // a path as \040, which must come back as a space.
  const std::string text =
      "36 35 98:0 /mnt1 /mnt\\040two rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n"
      "37 36 7:3 / /data/rv ro,nosuid,nodev - ext4 /dev/loop3 ro\n";
  auto entries = parse_mount_table(text);
  ASSERT_TRUE(entries) << entries.error().message;
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].mount_point, "/mnt two");
  EXPECT_EQ((*entries)[0].fstype, "ext3");
  EXPECT_FALSE((*entries)[0].read_only());
  EXPECT_EQ((*entries)[1].device, makedev(7, 3));
  EXPECT_EQ((*entries)[1].source, "/dev/loop3");
  EXPECT_TRUE((*entries)[1].read_only());

  // The three lines lack the source and the options after the type, have a mount id that is no
  // number, and give a device without its minor number. Lines are counted from 1 in the error.
  for (const char* bad : {"37 36 7:3 / /data/rv ro - ext4\n", "x 36 7:3 / /data/rv ro - ext4 /dev/loop3 ro\n",
                          "37 36 7 / /data/rv ro - ext4 /dev/loop3 ro\n"}) {
    auto refused = parse_mount_table(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message, "malformed mount table line 1");
  }
}

}  // namespace
}  // namespace qor::platform
