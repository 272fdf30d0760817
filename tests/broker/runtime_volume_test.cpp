// The runtime volume as the broker proves it at start, with injected attach programs: the
// companion files against the release, the signed identity, the image's size and pinned identity,
// the attach step's outcome (exit status, deadline, the pinned path), the store, the whole-image
// hash and the catalog inside the image.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/disk_reattach.hpp"
#include "broker/image_catalog.hpp"
#include "broker/system_runtime_volume.hpp"
#include "platform/fd.hpp"
#include "support/denied_system_call.hpp"
#include "support/forked_child.hpp"
#include "support/process_helpers.hpp"
#include "volume_fixture.hpp"

namespace qor::broker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the broker is given: the volume's release and key, its root, and the attach program.
SystemVolumeSetup setup_for(const test::SignedVolume& volume, AttachProgram program, ReattachTiming timing = {}) {
  // The release, key and folders come from one volume, so they agree with each other; a test
  // varies only the program and the timing here, or changes the volume's files before or after
  // this call.
  SystemVolumeSetup s;
  s.reattach.release = volume.release;
  s.reattach.runtime_volumes_dir = volume.layout.runtime_volumes_dir;
  s.reattach.program = std::move(program);
  s.reattach.timing = timing;
  s.publisher_key = volume.publisher_key;
  s.volume_dir = volume.layout.runtime_volume_dir;
  return s;
}

// An attach program: a shell script whose body runs with $data set to the data root, the one the
// pinned image path lies in.
AttachProgram attach_script(const test::SignedVolume& volume, std::string_view name, std::string_view body) {
  // The script works out the data root from its first argument, the image path, by dropping the
  // file name, the volume's folder and the folder above it: /d/volumes/id/image.vhdx gives /d. The
  // tests look for the script's marker files under that same root.
  const fs::path path = volume.dir.write("programs/" + std::string(name),
                                         "#!/bin/sh\ndata=$(dirname \"$(dirname \"$(dirname \"$1\")\")\")\n" +
                                             std::string(body));
  ::chmod(path.c_str(), 0755);
  // The third field stays empty for a program that can be started. A text there is reported as the
  // reason why the start failed, as TheAttachProgramsExitStatusDecides shows.
  return {path, false, {}};
}

// What the root broker's program does, for a test that cannot mount: it leaves the store's folder
// at the mount folder. It notes which file its standard input is.
AttachProgram attaching(const test::SignedVolume& volume) {
  // The link behind descriptor 0 resolves to the path of the file handed over as input. The
  // script's exit status is that of mkdir, and -p lets it succeed when the folder exists already.
  return attach_script(volume, "attach",
                       "readlink /proc/self/fd/0 > \"$data/attach-input\"\nmkdir -p \"$data/rv/r/runtimes\"\n");
}

// The note exists only after the attaching script has run, so the refusal tests take its absence
// as proof that the attach step was not reached.
fs::path attach_input(const test::SignedVolume& volume) { return volume.layout.data_root / "attach-input"; }

// Success becomes an empty string, so one comparison with the expected message checks both that
// the proof failed and why.
std::string failure_of(const Result<VerifiedRuntimeVolume>& verified) {
  return verified ? "" : verified.error().message;
}

// Covers the first stage alone. The whole-image hash and the catalog belong to
// verify_image_catalog, which a test has to call on the same object with the verified result.
std::string verify(const test::SignedVolume& volume, AttachProgram program, ReattachTiming timing = {}) {
  SystemRuntimeVolume system(setup_for(volume, std::move(program), timing));
  return failure_of(system.verify_runtime_volume());
}

// Removing the old entry first means that the bytes go into a new file and are never written
// through a link to its target. A path that does not exist yet is fine too, which the catalog
// cases rely on.
void overwrite(const fs::path& path, std::string_view bytes) {
  fs::remove(path);
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(RuntimeVolume, AGenuineVolumeIsProvenAndItsImageHandedToTheAttachProgramAsItsInput) {
  test::SignedVolume volume;
  SystemRuntimeVolume system(setup_for(volume, attaching(volume)));
  auto verified = system.verify_runtime_volume();
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_EQ(verified->image_path, volume.image);
  EXPECT_EQ(verified->image_sha256, volume.image_sha256);
  // readlink ends its output with a newline, hence the one added to the expected path.
  EXPECT_EQ(test::read_file(attach_input(volume)), volume.image.native() + "\n");

  auto catalog = system.verify_image_catalog(*verified);
  ASSERT_TRUE(catalog) << catalog.error().message;
  // The attaching script makes the store's folder but puts no catalog in it, and that counts as
  // success with an empty value, not as an error.
  EXPECT_FALSE(*catalog);
}

TEST(RuntimeVolume, ACompanionFileUnlikeTheReleaseStopsTheStartBeforeTheAttachStep) {
  const std::string differs = "Runtime-volume file differs from the bundled release: ";
  struct Case {
    const char* name;
    std::function<void(const test::SignedVolume&)> change;
    std::string expected;
  };
  // A change of length and a change of content give the same message, while a file that cannot be
  // read as a plain file is reported with its own cause.
  const std::vector<Case> cases = {
      {"manifest one byte longer",
       [](const test::SignedVolume& v) { overwrite(v.manifest_path, v.manifest + " "); },
       differs + "qor-system-runtime.volume.json"},
      {"manifest one byte changed",
       [](const test::SignedVolume& v) {
         std::string changed = v.manifest;
         // Flipping the lowest bit of the middle byte keeps the length, so only a comparison of
         // the contents can notice it.
         changed[changed.size() / 2] ^= 1;
         overwrite(v.manifest_path, changed);
       },
       differs + "qor-system-runtime.volume.json"},
      {"signature one byte shorter",
       [](const test::SignedVolume& v) { overwrite(v.signature_path, v.signature.substr(1)); },
       differs + "qor-system-runtime.volume.sig"},
      {"manifest missing", [](const test::SignedVolume& v) { fs::remove(v.manifest_path); },
       "Could not read runtime-volume manifest: No such file or directory"},
      {"manifest a link to a genuine copy",
       [](const test::SignedVolume& v) {
         // The copy holds the genuine bytes, so the link itself is the only thing left to refuse.
         const fs::path copy = v.dir.write("copy.json", v.manifest);
         fs::remove(v.manifest_path);
         fs::create_symlink(copy, v.manifest_path);
       },
       "Could not read runtime-volume manifest: redirected or unsafe"},
      {"signature a folder",
       [](const test::SignedVolume& v) {
         fs::remove(v.signature_path);
         fs::create_directory(v.signature_path);
       },
       "Could not read runtime-volume signature: Is a directory"},
  };
  for (const Case& c : cases) {
    // Each case damages its files for good and checks that no attach note exists, so it needs a
    // volume of its own.
    test::SignedVolume volume;
    c.change(volume);
    EXPECT_EQ(verify(volume, attaching(volume)), c.expected) << c.name;
    EXPECT_FALSE(fs::exists(attach_input(volume))) << c.name;
  }
}

TEST(RuntimeVolume, AManifestSignedForAnotherVolumeOrBaselineIsRefused) {
  // The callback alters the manifest that the volume is signed with. The files therefore pass the
  // comparison with the release, and it is the identity stated inside them that is refused.
  test::SignedVolume other_volume([](RuntimeVolumeManifest& m) { m.volume_id = "qor-system-runtime-ffffffffffffffff"; });
  test::SignedVolume other_baseline([](RuntimeVolumeManifest& m) { m.baseline.sha256 = std::string(64, 'c'); });
  for (const test::SignedVolume* volume : {&other_volume, &other_baseline}) {
    EXPECT_EQ(verify(*volume, attaching(*volume)), "Runtime-volume signed identity differs from the bundled release.");
    EXPECT_FALSE(fs::exists(attach_input(*volume)));
  }
}

TEST(RuntimeVolume, AnImageOfAnotherSizeOrKindIsRefusedUnread) {
  const std::string size = "Runtime VHDX size does not match its signed manifest.";
  test::SignedVolume shorter;
  // Dropping the first byte leaves the image one byte short of the size in the manifest.
  overwrite(shorter.image, std::string_view(shorter.image_bytes).substr(1));
  EXPECT_EQ(verify(shorter, attaching(shorter)), size);

  test::SignedVolume folder;
  fs::remove(folder.image);
  fs::create_directory(folder.image);
  // A folder is reported with the size message as well; there is no separate text for an image of
  // the wrong kind.
  EXPECT_EQ(verify(folder, attaching(folder)), size);

  test::SignedVolume linked;
  // The link's target has the right size and content, so the message shows that the link is
  // refused before its target is considered.
  const fs::path copy = linked.dir.write("copy.vhdx", linked.image_bytes);
  fs::remove(linked.image);
  fs::create_symlink(copy, linked.image);
  EXPECT_EQ(verify(linked, attaching(linked)), "Could not inspect runtime VHDX: redirected or unsafe");

  // Signed for a size the release does not pin.
  test::SignedVolume unpinned([](RuntimeVolumeManifest& m) { m.image.bytes += 1; });
  // The image grows by the same single byte as the signed size, so the size check passes and only
  // the release's pinned identity is left to object.
  overwrite(unpinned.image, unpinned.image_bytes + "x");
  EXPECT_EQ(verify(unpinned, attaching(unpinned)), "Runtime VHDX identity does not match its signed manifest.");
  for (const auto* v : {&shorter, &folder, &linked, &unpinned}) EXPECT_FALSE(fs::exists(attach_input(*v)));
}

TEST(RuntimeVolume, AChangedImageOfTheRightSizeFailsOnlyTheWholeImageHash) {
  test::SignedVolume volume;
  std::string changed = volume.image_bytes;
  // One flipped bit in the last byte keeps the size, so verify_runtime_volume still succeeds: it
  // does not read the whole image for its hash.
  changed.back() ^= 1;
  overwrite(volume.image, changed);
  SystemRuntimeVolume system(setup_for(volume, attaching(volume)));
  auto verified = system.verify_runtime_volume();
  ASSERT_TRUE(verified) << verified.error().message;
  // The store holds no catalog here, so without a hash mismatch this call would succeed with an
  // empty value, as it does for the genuine volume.
  auto catalog = system.verify_image_catalog(*verified);
  ASSERT_FALSE(catalog);
  EXPECT_EQ(catalog.error().message, "Runtime VHDX hash does not match its signed manifest.");
}

TEST(RuntimeVolume, TheAttachProgramsExitStatusDecides) {
  test::SignedVolume volume;
  // The marker proves that the script did run and that its exit status of 1 caused the failure,
  // not a failed start.
  EXPECT_EQ(verify(volume, attach_script(volume, "fails", "touch \"$data/attach-ran\"\nexit 1\n")),
            "The protected runtime disk could not be reattached read-only. Run Runtime Repair.");
  EXPECT_TRUE(fs::exists(volume.layout.data_root / "attach-ran"));

  // An exit status of 0 is not enough: the store must be there afterwards. All the programs of
  // this test share one volume, so none of them may create the store's folder.
  EXPECT_EQ(verify(volume, attach_script(volume, "no-store", "exit 0\n")),
            "The verified runtime VHDX is not mounted at its protected store.");

  EXPECT_EQ(verify(volume, {"", false, "only root can attach the runtime volume"}),
            "Could not start runtime disk recovery: only root can attach the runtime volume");
  EXPECT_EQ(verify(volume, {volume.dir / "programs" / "missing", false, {}}),
            "Could not start runtime disk recovery: No such file or directory");
}

TEST(RuntimeVolume, AnAttachProgramThatCannotBeConfinedIsNeverRun) {
  test::SignedVolume volume;
  const AttachProgram marks = attach_script(volume, "marks", "touch \"$data/attach-ran\"\n");
  // Forked, so that only this child's starts are refused a process group.
  const test::ChildRun run = test::run_in_child([&] {
    // The child hands its result back as text, so a filter that could not be set shows up below as
    // a wrong message and not as a pass.
    if (!test::deny_system_call(SYS_setpgid, EPERM)) return std::string("the system call filter could not be set");
    return verify(volume, marks);
  });
  ASSERT_TRUE(run.completed);
  EXPECT_EQ(run.output,
            "Could not confine runtime disk recovery: cannot give the child a process group: Operation not permitted");
  // The child shares the file system with this process, so a marker left by the script would be
  // visible here.
  EXPECT_FALSE(fs::exists(volume.layout.data_root / "attach-ran"));
}

TEST(RuntimeVolume, AnAttachProgramPastItsDeadlineIsEndedWithEverythingItStarted) {
  test::SignedVolume volume;
  // The script writes its child's pid to a temporary file and renames it, so attach-child never
  // appears half written. Both sleeps outlast the time limit by far.
  const AttachProgram sleeper =
      attach_script(volume, "sleeps", "sleep 60 &\necho $! > \"$data/attach-child.tmp\"\n"
                                     "mv \"$data/attach-child.tmp\" \"$data/attach-child\"\nsleep 60\n");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(verify(volume, sleeper, {1500ms, 50ms}), "Runtime disk recovery timed out.");
  // Well below the 60 seconds of the sleeps, so the call cannot have returned just because the
  // script came to its end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  const fs::path child = volume.layout.data_root / "attach-child";
  ASSERT_TRUE(fs::exists(child)) << "the attach program did not start its child within the deadline";
  const pid_t pid = std::stoi(test::read_file(child));
  // The kill may take a moment to show. A process that is gone counts as ended, and so does a
  // zombie (Z) or dead (X) one that nobody has reaped yet.
  EXPECT_TRUE(test::eventually([&] {
    auto stat = test::proc_stat(pid);
    return !stat || stat->first == 'Z' || stat->first == 'X';
  }));
}

TEST(RuntimeVolume, OnlyTheExactPinnedImageIsEverHandedToTheAttachProgram) {
  test::SignedVolume volume;
  const AttachProgram marks = attach_script(volume, "marks", "touch \"$data/attach-ran\"\n");
  const SystemVolumeSetup setup = setup_for(volume, marks);
  // The descriptor is open on the genuine image in every call, so the path alone decides whether
  // the program runs.
  platform::UniqueFd fd(::open(volume.image.c_str(), O_RDONLY | O_CLOEXEC));
  const fs::path volumes = volume.layout.runtime_volumes_dir;
  // Each path departs from the pinned one in a single part: the volume's folder, the folder above
  // it, or the file's extension.
  for (const fs::path& path :
       {volumes / "qor-system-runtime-0000000000000000" / "qor-system-runtime.vhdx",
        volume.dir / "data" / "runtime-volume" / volume.volume_id / "qor-system-runtime.vhdx",
        volume.folder / "qor-system-runtime.vhd"}) {
    auto reattached = reattach_runtime_disk(setup.reattach, path, fd.get());
    ASSERT_FALSE(reattached) << path;
    EXPECT_EQ(reattached.error().message, "Runtime disk recovery requires the exact pinned image.") << path;
  }
  EXPECT_FALSE(fs::exists(volume.layout.data_root / "attach-ran"));
  // The same program and descriptor succeed with the exact path, which shows that the marker was
  // missing above because the program was not run. This function does not ask for the store: the
  // script never creates it.
  EXPECT_TRUE(reattach_runtime_disk(setup.reattach, volume.image, fd.get()));
  EXPECT_TRUE(fs::exists(volume.layout.data_root / "attach-ran"));
}

// Both complete and issues are inserted as raw JSON. With two runtimes and the defaults the result
// is {"catalogComplete":true,"issues":[],"runtimes":[{"runtimeId":"r0"},{"runtimeId":"r1"}]}.
std::string catalog_with(std::size_t runtimes, std::string_view complete = "true", std::string_view issues = "[]") {
  std::string list;
  for (std::size_t i = 0; i < runtimes; ++i) list += std::string(i ? "," : "") + R"({"runtimeId":"r)" + std::to_string(i) + "\"}";
  return R"({"catalogComplete":)" + std::string(complete) + R"(,"issues":)" + std::string(issues) + R"(,"runtimes":[)" +
         list + "]}";
}

TEST(RuntimeVolume, TheImageBoundCatalogIsTakenOnlyWhenItHoldsItsContract) {
  const std::string unsafe = "The image-bound runtime catalog is unsafe or invalid.";
  const std::string contract = "The image-bound runtime catalog does not satisfy its contract.";
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> place;
    std::string expected;  // "" for a catalog that is taken
  };
  // The returned function keeps its own copy of the text, because it runs only later, when the
  // loop reaches its case.
  const auto write = [](std::string text) {
    return [text](const fs::path& file) { overwrite(file, text); };
  };
  // Three stages fail with different messages: reading the file (empty, over 1048576 bytes, a
  // folder or a link), parsing it, and the contract, which wants an object with exactly six
  // runtimes, no issues and a catalogComplete of true.
  const std::vector<Case> cases = {
      {"six runtimes", write(catalog_with(6)), ""},
      {"empty", write(""), unsafe},
      {"one byte over 1 MiB", write(std::string(1024 * 1024 + 1, ' ')), unsafe},
      {"a folder", [](const fs::path& file) { fs::create_directory(file); }, unsafe},
      {"a link",
       [](const fs::path& file) {
         // The target is a catalog that would be taken if it lay at the expected name itself.
         overwrite(file.parent_path() / "real.json", catalog_with(6));
         fs::create_symlink(file.parent_path() / "real.json", file);
       },
       unsafe},
      {"five runtimes", write(catalog_with(5)), contract},
      {"seven runtimes", write(catalog_with(7)), contract},
      {"incomplete", write(catalog_with(6, "false")), contract},
      {"with issues", write(catalog_with(6, "true", R"(["x"])")), contract},
      {"no completeness", write(R"({"issues":[],"runtimes":[1,2,3,4,5,6]})"), contract},
      {"an array", write("[1,2,3,4,5,6]"), contract},
      {"not JSON", write("{\"catalogComplete\":true,}"), "Image-bound runtime catalog is invalid: "},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    c.place(dir.path() / std::string(kImageCatalogName));
    auto catalog = read_image_catalog(dir.path());
    if (c.expected.empty()) {
      ASSERT_TRUE(catalog) << c.name << ": " << catalog.error().message;
      // The result and the value inside it are checked apart, since a missing catalog also gives a
      // successful result.
      ASSERT_TRUE(*catalog) << c.name;
      EXPECT_EQ((*catalog)->find("runtimes")->if_array()->size(), 6u);
    } else {
      ASSERT_FALSE(catalog) << c.name;
      // Only the start is compared, because the parser's own description follows the text for
      // invalid JSON.
      EXPECT_TRUE(catalog.error().message.starts_with(c.expected)) << c.name << ": " << catalog.error().message;
    }
  }
  // A folder that does not exist is no error: the caller gets success without a catalog and has to
  // check for the empty value.
  test::TempDir none;
  auto missing = read_image_catalog(none.path() / "not-mounted");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

}  // namespace
}  // namespace qor::broker
