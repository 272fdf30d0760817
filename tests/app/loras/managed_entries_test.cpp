// The managed LoRA store's entries: preparing and opening the root, names, opening, listing,
// staging, moving and removing entries, each against links, swaps and taken names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/loras/managed_entries.hpp"
#include "platform/files/files.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

namespace qor::test {
namespace {

namespace fs = std::filesystem;
using app::loras::FileIdentity;
using app::loras::ManagedEntry;
using app::loras::ManagedLoraRoot;

// The tests compare refusals as whole texts, so a reworded message in the store fails here even
// when the behaviour is unchanged.
constexpr std::string_view kRedirected = "The managed LoRA entry is redirected or unsafe.";
constexpr std::string_view kNotCreated = "The managed LoRA staging entry could not be created safely.";

// Device and inode together name the folder itself rather than its path, so the pair survives a
// rename and differs for a new folder put under the same name. lstat does not follow a final link,
// so a link would yield its own inode.
FileIdentity identity_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_dev, st.st_ino};
}

// The mask drops the file type but keeps the set-id and sticky bits, so comparing with 0700 also
// shows that none of those is set.
mode_t entry_mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Only the direct children are listed, links included by their own name. A set is used because
// directory iteration has no fixed order.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename());
  return out;
}

// A prepared root below a temporary folder (itself resolved, as the data root is), opened.
struct Store {
  // The order of these members matters: base is computed from dir, and destruction in reverse
  // order releases root while the temporary folder is still held.
  TempDir dir;
  // The checked open refuses a path that leads through a link, so a temporary folder reached by
  // one would otherwise fail before a test began.
  fs::path base = fs::canonical(dir.path());
  fs::path outside = base / "outside";
  ManagedLoraRoot root;

  Store() {
    fs::create_directories(outside);
    // Preparing comes first because opening takes the path that preparing returns, which may
    // differ from the one passed in.
    auto prepared = app::loras::prepare_managed_lora_root(base / "data/managed-loras");
    EXPECT_TRUE(prepared) << prepared.error().message;
    auto opened = app::loras::managed_lora_storage_path(*prepared);
    EXPECT_TRUE(opened) << opened.error().message;
    root = std::move(opened).value();
  }

  // Gives a bare path with no checks, which lets a test plant links and files, or look at the
  // result, without going through the store.
  fs::path operator/(std::string_view name) const { return root.path / name; }

  ManagedEntry staging(std::string_view name) {
    auto entry = app::loras::create_lora_staging_entry(root, name);
    EXPECT_TRUE(entry) << entry.error().message;
    return std::move(entry).value();
  }
};

TEST(LoraEntries, EntryNamesAreOneOrdinaryComponent) {
  struct Case {
    // A std::string can carry a NUL: std::string("a\0b", 3) keeps all three bytes, where the bare
    // literal would end after "a" and count as a valid name.
    std::string name;
    bool valid;
  };
  // A backslash is an ordinary character in a Linux name.
  for (const Case& c : std::vector<Case>{{"a", true},
                                         {"a\\b", true},
                                         {".staging-x-1", true},
                                         {"a/b", false},
                                         {"/a", false},
                                         {"..", false},
                                         {".", false},
                                         {"", false},
                                         {std::string("a\0b", 3), false}}) {
    EXPECT_EQ(text_of(app::loras::check_single_entry_name(c.name)),
              c.valid ? "ok" : "The managed LoRA entry has an invalid local identity.")
        << c.name;
  }
}

TEST(LoraEntries, PreparingTheRootMakesAPrivateFolderNamedWithoutLinks) {
  TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  // Only "real" exists at this point, so preparing "link/data/managed-loras" also has to create
  // the missing "data" folder on the way.
  fs::create_directories(base / "real");
  fs::create_directory_symlink(base / "real", base / "link");

  // The data root reached through a link: the root is named by where it really is.
  auto prepared = app::loras::prepare_managed_lora_root(base / "link/data/managed-loras");
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_EQ(*prepared, base / "real/data/managed-loras");
  // The mode is compared exactly, so group or other access left on the root would fail here.
  EXPECT_EQ(entry_mode(*prepared), 0700);
  EXPECT_EQ(text_of(app::loras::managed_lora_storage_path(*prepared)), "ok");
  // Prepared again, the same.
  EXPECT_EQ(app::loras::prepare_managed_lora_root(base / "real/data/managed-loras").value_or(""), *prepared);

  // The unresolved path leads through a link, which the checked open refuses.
  EXPECT_EQ(text_of(app::loras::managed_lora_storage_path(base / "link/data/managed-loras")), kRedirected);
  EXPECT_EQ(text_of(app::loras::managed_lora_storage_path("")),
            "The managed LoRA storage location is unavailable.");
  // "/" is not empty but has no last component to look up beneath a parent, hence a different text
  // from the one for the empty path.
  EXPECT_EQ(text_of(app::loras::managed_lora_storage_path("/")), "The managed LoRA storage parent is unavailable.");

  // The root itself a link, or a file.
  fs::create_directory_symlink(base / "real", base / "real/data/linked-root");
  // The link points to a real folder, so the refusal comes from the root being a link and not from
  // a missing target.
  EXPECT_EQ(text_of(app::loras::prepare_managed_lora_root(base / "real/data/linked-root")),
            "The LoRA storage root is redirected or unsafe.");
  dir.write("real/data/file-root", "x");
  EXPECT_EQ(text_of(app::loras::prepare_managed_lora_root(base / "real/data/file-root")),
            "The managed LoRA root could not be prepared.");
}

TEST(LoraEntries, ALinkOrAFileUnderTheRootIsNeitherOpenedNorListed) {
  Store s;
  fs::create_directory(s / "installed");
  fs::create_directory_symlink(s.outside, s / "linked");
  fs::create_directory_symlink(s.base / "missing", s / "dangling");
  std::ofstream(s / "plain") << "x";

  // A failed listing becomes an empty vector, which does not equal the expected one, so an error
  // cannot pass unnoticed.
  EXPECT_EQ(app::loras::list_managed_root_entries(s.root).value_or(std::vector<std::string>{}), std::vector<std::string>{"installed"});
  EXPECT_EQ(text_of(app::loras::open_managed_entry(s.root, "installed")), "ok");
  EXPECT_EQ(text_of(app::loras::open_managed_entry(s.root, "linked")), kRedirected);
  // A plain file gets the same answer as a link; only a name that holds nothing is reported as
  // unavailable.
  EXPECT_EQ(text_of(app::loras::open_managed_entry(s.root, "plain")), kRedirected);
  EXPECT_EQ(text_of(app::loras::open_managed_entry(s.root, "absent")), "The managed LoRA entry is unavailable or busy.");

  // Existence follows a link to its target; callers then open, which refuses the link.
  for (auto [name, present] : std::vector<std::pair<std::string, bool>>{
           {"installed", true}, {"linked", true}, {"plain", true}, {"dangling", false}, {"absent", false}}) {
    // An error falls back to the opposite of what is expected. For "dangling", where false is
    // expected, a failed check yields true and the test fails instead of taking the error for
    // absence.
    EXPECT_EQ(app::loras::managed_entry_exists(s.root, name).value_or(!present), present) << name;
  }
  EXPECT_EQ(text_of(app::loras::managed_entry_exists(s.root, "..")),
            "The managed LoRA entry has an invalid local identity.");
}

TEST(LoraEntries, MovingOntoATakenNameChangesNothing) {
  Store s;
  ManagedEntry a = s.staging("a");
  ManagedEntry b = s.staging("b");
  // Both identities are taken before any move, so the later comparisons can tell an untouched
  // folder from one that was replaced or recreated.
  const FileIdentity a_id = identity_of(s / "a");
  const FileIdentity b_id = identity_of(s / "b");
  EXPECT_EQ(a.identity, a_id);

  // A plain rename() on Linux silently replaces an empty folder at the target. The unchanged inode
  // of "b" below shows that the move does not do so.
  EXPECT_EQ(text_of(app::loras::move_managed_lora_entry(a, s.root, "b")),
            "The managed LoRA entry could not be moved safely (Windows error 183).");
  // A refused move must leave the entry's own name and path alone too, since the moves that follow
  // start from this same object.
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(a.path, s / "a");
  EXPECT_EQ(identity_of(s / "a"), a_id);
  EXPECT_EQ(identity_of(s / "b"), b_id);
  // Joined to the root, this name would land beside the managed folder, in "data/escape".
  EXPECT_EQ(text_of(app::loras::move_managed_lora_entry(a, s.root, "../escape")),
            "The managed LoRA entry has an invalid local identity.");

  // A successful move updates the entry in place. The inode under "c" is still that of "a", so the
  // folder was renamed and not copied.
  ASSERT_EQ(text_of(app::loras::move_managed_lora_entry(a, s.root, "c")), "ok");
  EXPECT_EQ(a.name, "c");
  EXPECT_EQ(a.path, s / "c");
  EXPECT_EQ(identity_of(s / "c"), a_id);
  EXPECT_EQ(names_in(s.root.path), (std::set<std::string>{"b", "c"}));
  // The held folder still serves as the base of staging after the move.
  EXPECT_EQ(text_of(app::loras::create_staging_file(a, "x.bin")), "ok");
  EXPECT_TRUE(fs::is_regular_file(s / "c/x.bin"));
}

TEST(LoraEntries, StagingFilesShareTheirFoldersAndAreNeverReused) {
  Store s;
  ManagedEntry entry = s.staging(".staging-ink-1");
  EXPECT_EQ(entry_mode(s / ".staging-ink-1"), 0700);
  // A staging name that is already taken is an error; the existing folder is not handed out a
  // second time.
  EXPECT_EQ(text_of(app::loras::create_lora_staging_entry(s.root, ".staging-ink-1")), kNotCreated);

  // The first file needs "payload" and "payload/a" created, while the second must get along with
  // both already there. Each file holds its own path as content, so a mix-up would show.
  for (const char* path : {"payload/a/x.fp16", "payload/a/y.fp16"}) {
    auto file = app::loras::create_staging_file(entry, path);
    ASSERT_TRUE(file) << file.error().message;
    ASSERT_TRUE(platform::write_all(file->get(), path));
  }
  std::set<std::string> held;
  // The entry keeps an open descriptor for each folder it passed through, keyed by the path
  // relative to the entry. Two files in one folder still give just two keys.
  for (const auto& [rel, fd] : entry.child_directories) held.insert(rel);
  EXPECT_EQ(held, (std::set<std::string>{"payload", "payload/a"}));
  EXPECT_EQ(read_file(s / ".staging-ink-1/payload/a/y.fp16"), "payload/a/y.fp16");
  EXPECT_EQ(entry_mode(s / ".staging-ink-1/payload/a/x.fp16"), 0600);
  EXPECT_EQ(entry_mode(s / ".staging-ink-1/payload/a"), 0700);

  // The second attempt must neither succeed nor empty the file, so the content is read again after
  // the refusal.
  EXPECT_EQ(text_of(app::loras::create_staging_file(entry, "payload/a/x.fp16")), kNotCreated);
  EXPECT_EQ(read_file(s / ".staging-ink-1/payload/a/x.fp16"), "payload/a/x.fp16");

  struct Case {
    std::string path;
    std::string message;
  };
  // 16,384 characters outside the basic plane are 32,768 UTF-16 units.
  std::string wide;
  // Each of these characters takes four bytes in UTF-8 and two units, a surrogate pair, in UTF-16.
  // The limit is thus shown to count units: 16,384 characters give 32,768, one more than is
  // allowed.
  for (int i = 0; i < 16384; ++i) wide += "\xF0\x9F\x98\x80";
  // The last case sits right on the limit: 32,767 units pass the length check and fail only at
  // creation, because Linux file systems take far shorter names, commonly up to 255 bytes.
  for (const Case& c : std::vector<Case>{
           {"", "The managed LoRA staging path is empty."},
           {"/etc/x", "The managed LoRA staging path has an invalid local identity."},
           {"a/../b", "The managed LoRA staging path has an invalid local identity."},
           {"./a", "The managed LoRA staging path has an invalid local identity."},
           {"a//b", "The managed LoRA staging path has an invalid local identity."},
           {"a/", "The managed LoRA staging path has an invalid local identity."},
           {std::string(32768, 'n'), "The managed LoRA entry name is too long."},
           {"d/" + wide, "The managed LoRA entry name is too long."},
           {std::string(32767, 'n'), std::string(kNotCreated)}}) {
    EXPECT_EQ(text_of(app::loras::create_staging_file(entry, c.path)), c.message) << c.path.substr(0, 40);
  }

  // With the held descriptors gone, the next file has to reach "payload/a" by opening the existing
  // folders again, so their presence must not count as a taken name.
  entry.clear_child_directories();
  EXPECT_TRUE(entry.child_directories.empty());
  EXPECT_EQ(text_of(app::loras::create_staging_file(entry, "payload/a/z.fp16")), "ok");
}

TEST(LoraEntries, AStagingFolderThatIsALinkIsRefused) {
  Store s;
  ManagedEntry entry = s.staging(".staging-ink-1");
  // The link stands where the first staging file would need its folder, before the entry holds any
  // descriptor for it.
  fs::create_directory_symlink(s.outside, s / ".staging-ink-1/payload");
  EXPECT_EQ(text_of(app::loras::create_staging_file(entry, "payload/x.fp16")),
            "The managed LoRA staging entry is redirected or unsafe.");
  // Nothing may have been created through the link before the refusal.
  EXPECT_TRUE(fs::is_empty(s.outside));
}

TEST(LoraEntries, RemovingATreeStopsAtALinkAndLeavesItsTargetAlone) {
  Store s;
  std::ofstream(s.outside / "keep.txt") << "kept";
  fs::create_directories(s / "victim/a/b");
  std::ofstream(s / "victim/a/b/file.bin") << "x";
  // A FIFO is neither a file nor a folder. Removal has to unlink it without a blocking open, which
  // would wait for a writer.
  ASSERT_EQ(::mkfifo((s / "victim/a/pipe").c_str(), 0600), 0);
  // The name sorts after "b" and "pipe", so both are handled before the link stops the removal.
  fs::create_directory_symlink(s.outside, s / "victim/a/z-link");

  // Without an expected identity, the removal takes whatever folder holds the name.
  EXPECT_EQ(text_of(app::loras::remove_managed_entry_tree(s.root, "victim", std::nullopt)),
            "A managed LoRA child is redirected or unsafe.");
  EXPECT_EQ(read_file(s.outside / "keep.txt"), "kept");
  // Byte order: what came before the link is gone and stays gone.
  EXPECT_EQ(names_in(s / "victim/a"), std::set<std::string>{"z-link"});

  // A removal that stopped halfway can be run again: once the link is gone, the second call clears
  // the rest.
  fs::remove(s / "victim/a/z-link");
  EXPECT_EQ(text_of(app::loras::remove_managed_entry_tree(s.root, "victim", std::nullopt)), "ok");
  EXPECT_FALSE(fs::exists(s / "victim"));
  EXPECT_EQ(read_file(s.outside / "keep.txt"), "kept");
}

TEST(LoraEntries, AFolderSwappedAfterItWasOpenedIsNotRemoved) {
  Store s;
  fs::create_directories(s / "inst/payload");
  FileIdentity opened_identity;
  {
    // The entry is closed at the end of this block and only its identity is kept, so the removal
    // below must compare that with what it finds under the name.
    auto entry = app::loras::open_managed_entry(s.root, "inst");
    ASSERT_TRUE(entry) << entry.error().message;
    opened_identity = entry->identity;
  }
  // The first folder lives on as "aside", so its inode cannot be reused and the new "inst", alike
  // in shape, is sure to have another identity.
  fs::rename(s / "inst", s / "aside");
  fs::create_directories(s / "inst/payload");
  EXPECT_EQ(text_of(app::loras::remove_managed_entry_tree(s.root, "inst", opened_identity)),
            "The managed LoRA entry changed before cleanup.");
  EXPECT_TRUE(fs::exists(s / "inst/payload"));
  EXPECT_TRUE(fs::exists(s / "aside/payload"));
  // The identity goes with the folder and not with the name, so the same value that was refused
  // for "inst" is accepted for "aside".
  EXPECT_EQ(text_of(app::loras::remove_managed_entry_tree(s.root, "aside", opened_identity)), "ok");

  // Whatever the name holds now goes when it is present; a link is refused, never followed.
  EXPECT_EQ(text_of(app::loras::remove_managed_entry_if_present(s.root, "inst")), "ok");
  // The name is free by now, and removing an absent entry counts as success.
  EXPECT_EQ(text_of(app::loras::remove_managed_entry_if_present(s.root, "inst")), "ok");
  fs::create_directory_symlink(s.outside, s / "linked");
  EXPECT_EQ(text_of(app::loras::remove_managed_entry_if_present(s.root, "linked")), kRedirected);
  EXPECT_TRUE(fs::exists(s.outside));
  // The refused link itself also stays in the root.
  EXPECT_EQ(names_in(s.root.path), std::set<std::string>{"linked"});
}

}  // namespace
}  // namespace qor::test
