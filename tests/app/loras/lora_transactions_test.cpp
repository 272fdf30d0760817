// The managed store's working names and what the install and uninstall workers do with them:
// retired and uninstall-pending names, resuming an interrupted uninstall, reserved and taken
// slots, the free-space check, the staging sweep, the runtime cache and the lookups of
// installations by manifest.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/loras/installed_loras.hpp"
#include "app/loras/lora_entry_names.hpp"
#include "app/loras/lora_runtime_cache.hpp"
#include "app/loras/lora_transactions.hpp"
#include "lora_store_fixture.hpp"
#include "support/error_text.hpp"

namespace qor::test {
namespace {

namespace fs = std::filesystem;
namespace loras = app::loras;

// Expected wherever an identity is malformed, whether the call makes a working name or searches
// for one.
constexpr std::string_view kInvalidLoraMessage = "Select a valid installed LoRA.";

// Creates missing parents as well and accepts a folder that already exists.
void make_dirs(const fs::path& path) { fs::create_directories(path); }

TEST(LoraTransactions, WorkingNamesCarryTheProcessAndTwelveRandomDigits) {
  const std::string pid = std::to_string(::getpid());
  auto pending = loras::uninstall_pending_name("flux-a1");
  ASSERT_TRUE(pending) << pending.error().message;
  // The double dash separates the identity from the random digits. The identity "flux-a1" has a
  // dash of its own, so a single one could not mark where it ends.
  EXPECT_TRUE(std::regex_match(*pending, std::regex(R"(\.uninstall-pending-flux-a1--[0-9a-f]{12})"))) << *pending;
  auto parsed = loras::parse_uninstall_pending_name(*pending);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->installation_id, "flux-a1");
  EXPECT_TRUE(parsed->well_formed);

  auto retired = loras::retired_entry_name("backup", "ink");
  ASSERT_TRUE(retired) << retired.error().message;
  EXPECT_TRUE(std::regex_match(*retired, std::regex(R"(\.staging-retired-backup-ink-)" + pid + "-[0-9a-f]{12}")))
      << *retired;
  // Kind, identity and process are the same in both names, so the random digits alone keep two
  // retirements in one process apart.
  EXPECT_NE(*retired, loras::retired_entry_name("backup", "ink").value());
  // The longest kind with the longest identity.
  EXPECT_LE(loras::retired_entry_name("rejected", std::string(64, 'a')).value().size(), 114u);

  // A capital, a double dash, an empty identity and one of 65 characters. The double dash has to
  // be refused because it would make the separator in a pending name ambiguous.
  for (const std::string& id : {std::string("Ink"), std::string("a--b"), std::string(), std::string(65, 'a')}) {
    EXPECT_EQ(text_of(loras::retired_entry_name("current", id)), kInvalidLoraMessage) << id;
    EXPECT_EQ(text_of(loras::uninstall_pending_name(id)), kInvalidLoraMessage) << id;
  }
}

TEST(LoraTransactions, PendingNamesAreReadForTheirIdentityAndForm) {
  // The parser answers three questions separately: whether the name has the pending prefix,
  // whether a valid identity can be read from it, and whether the rest has the exact form. A name
  // with 11 digits still yields "flux-a1", so a damaged name keeps its link to the installation.
  struct Case {
    std::string name;
    bool pending;
    std::optional<std::string> identity;
    bool well_formed;
  };
  for (const Case& c : std::vector<Case>{
           {".uninstall-pending-flux-a1--0A1B2C3D4E5F", true, "flux-a1", true},
           {".uninstall-pending-flux-a1--0a1b2c3d4e5", true, "flux-a1", false},
           {".uninstall-pending-flux-a1--0a1b2c3d4e5f0", true, "flux-a1", false},
           {".uninstall-pending-flux-a1--0a1b2c3d4e5g", true, "flux-a1", false},
           {".uninstall-pending-flux-a1", true, "flux-a1", false},
           {".uninstall-pending-Flux--0a1b2c3d4e5f", true, std::nullopt, false},
           {".uninstall-pending-", true, std::nullopt, false},
           {".uninstall-pending--a--0a1b2c3d4e5f", true, std::nullopt, false},
           {".uninstall-pendin", false, std::nullopt, false},
           {"uninstall-pending-ink--0a1b2c3d4e5f", false, std::nullopt, false},
       }) {
    auto parsed = loras::parse_uninstall_pending_name(c.name);
    ASSERT_EQ(parsed.has_value(), c.pending) << c.name;
    // Without the prefix there is no parsed value, so there is nothing further to compare.
    if (!parsed) continue;
    EXPECT_EQ(parsed->installation_id, c.identity) << c.name;
    EXPECT_EQ(parsed->well_formed, c.well_formed) << c.name;
  }
}

TEST(LoraTransactions, AnInterruptedUninstallIsResumedOnlyWhenItIsTheOneWellFormedEntry) {
  // result holds a name or a message, and whether the call succeeded decides which of the two it
  // is compared with.
  struct Case {
    std::string what;
    std::vector<std::string> folders;
    std::string result;  // the opened entry's name, or the message
  };
  // Two pending entries or a malformed one are refused even though "ink" itself is there. The
  // pending entry of "inkwell" begins with the same letters but belongs to another identity, so it
  // does not count as a second one.
  for (const Case& c : std::vector<Case>{
           {"two pending", {"ink", ".uninstall-pending-ink--0a1b2c3d4e5f", ".uninstall-pending-ink--0a1b2c3d4e60"},
            "More than one interrupted LoRA uninstall requires recovery."},
           {"one malformed", {"ink", ".uninstall-pending-ink--0a1b"},
            "An interrupted LoRA uninstall requires manual recovery."},
           {"one well formed", {".uninstall-pending-ink--0A1B2C3D4E5F", ".uninstall-pending-inkwell--0a1b2c3d4e5f"},
            ".uninstall-pending-ink--0A1B2C3D4E5F"},
           {"none", {"ink", "ink-2"}, "ink"},
           {"nothing at all", {"inkwell"}, "The selected managed LoRA is no longer installed."},
       }) {
    LoraStore store;
    for (const std::string& folder : c.folders) make_dirs(store / folder);
    const auto before = store.names();
    const auto root = store.open();
    auto found = loras::recover_interrupted_uninstall(root, "ink");
    if (found) {
      EXPECT_EQ(found->entry.name, c.result) << c.what;
      // pending_name is empty when the installation itself was opened, which lets a caller tell a
      // fresh uninstall from a resumed one.
      EXPECT_EQ(found->pending_name, c.result == "ink" ? std::nullopt : std::optional<std::string>(c.result)) << c.what;
    } else {
      EXPECT_EQ(found.error().message, c.result) << c.what;
    }
    // Finding the entry renames and deletes nothing, whether it succeeds or fails.
    EXPECT_EQ(store.names(), before) << c.what;
  }
}

TEST(LoraTransactions, PendingEntriesOfAnyKindAreFoundInNameOrder) {
  LoraStore store;
  make_dirs(store / ".uninstall-pending-ink--0a1b2c3d4e5f");
  // This entry is a file and the next a link. Both are reported although neither is a folder, so
  // an odd entry with a pending name is not overlooked.
  write_installed_file(store / ".uninstall-pending-ink--0a1b", "file");
  fs::create_symlink(store.base, store / ".uninstall-pending-ink");
  make_dirs(store / ".uninstall-pending-inkwell--0a1b2c3d4e5f");
  // "inkwell" is left out although its name also begins with ".uninstall-pending-ink".
  auto found = loras::find_pending_uninstalls(store.root, "ink");
  ASSERT_TRUE(found) << found.error().message;
  std::vector<std::pair<std::string, bool>> seen;
  for (const auto& p : *found) seen.emplace_back(p.name, p.well_formed);
  // The bare name is a prefix of the other two and so sorts first. The order does not depend on
  // how the entries were created.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{".uninstall-pending-ink", false},
                                                             {".uninstall-pending-ink--0a1b", false},
                                                             {".uninstall-pending-ink--0a1b2c3d4e5f", true}}));
  EXPECT_EQ(text_of(loras::find_pending_uninstalls(store.root, "Ink")), kInvalidLoraMessage);
  // A root that cannot be read is an error and not an empty list, so a caller cannot mistake it
  // for having no pending uninstalls.
  EXPECT_EQ(text_of(loras::find_pending_uninstalls(store.base / "absent", "ink")),
            "The managed LoRA root could not be inspected.");
}

TEST(LoraTransactions, ANewInstallationTakesTheFirstFreeUnreservedName) {
  // The digest has 64 digits, 12 chosen and 52 filled. The fallback name is the base name, a dash
  // and the first twelve of them, so "night-owl" becomes "night-owl-0a1b2c3d4e5f".
  const std::string digest = "0a1b2c3d4e5f" + std::string(52, '7');
  const std::string identity = "night-owl-0a1b2c3d4e5f";
  struct Case {
    std::string what;
    std::vector<std::string> entries;
    std::string result;
  };
  // A taken base name leads on to the longer identity, but a reserved one refuses the install at
  // once. Repair copies count as taking a name. The last case has a pending name without digits,
  // and even that malformed form reserves the identity.
  for (const Case& c : std::vector<Case>{
           {"nothing there", {"night-owl-2"}, "night-owl"},
           {"the base name taken", {"night-owl"}, identity},
           {"only a repair of it", {".repair-current-night-owl"}, identity},
           {"a backup of both", {".repair-backup-night-owl", "night-owl-0a1b2c3d4e5f"},
            "A different LoRA already occupies this package filename and manifest slot."},
           {"the base name reserved", {".uninstall-pending-night-owl--0a1b2c3d4e5f"},
            "An interrupted LoRA uninstall still reserves this package filename. Open Manage LoRAs to retry or "
            "resolve its recovery before reinstalling it."},
           {"the identity reserved", {"night-owl", ".uninstall-pending-" + identity},
            "An interrupted LoRA uninstall still reserves this package identity. Open Manage LoRAs to retry or "
            "resolve its recovery before reinstalling it."},
       }) {
    LoraStore store;
    for (const std::string& entry : c.entries) make_dirs(store / entry);
    auto chosen = loras::check_install_reservations(store.root, "Night Owl.qorlora", "x", digest);
    EXPECT_EQ(chosen ? *chosen : chosen.error().message, c.result) << c.what;
  }

  // A slot is taken through a link too, and by a file.
  LoraStore store;
  // A backup occupies "ink" although no entry of that name exists, and it does so even as a plain
  // file.
  write_installed_file(store / ".repair-backup-ink", "file");
  fs::create_symlink(store.base, store / "pen");
  // The target does not exist, and a link that leads nowhere is reported as a free slot, unlike
  // "pen", whose link reaches a folder.
  fs::create_symlink(store.base / "absent", store / "oak");
  for (auto [id, occupied] : std::vector<std::pair<std::string, bool>>{{"ink", true}, {"pen", true}, {"oak", false}}) {
    auto slot = loras::pending_uninstall_reserves(store.root, id);
    ASSERT_TRUE(slot) << slot.error().message;
    EXPECT_EQ(slot->occupied, occupied) << id;
    // Occupied and reserved are separate answers. No uninstall is pending in this store, so none
    // of the three is reserved, even where the slot is taken.
    EXPECT_FALSE(slot->reserved) << id;
  }
}

TEST(LoraTransactions, FreeSpaceMustCoverTheInstallAndItsSafetySpace) {
  LoraStore store;
  // Not created yet. The check has to make the folder before it can ask how much space its file
  // system has.
  const fs::path root = store.base / "fresh/managed-loras";
  struct Case {
    std::uint64_t installed;
    std::uint64_t available;
    std::string result;
  };
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The safety space in these cases is the larger of 268435456 bytes and a tenth of the install.
  // For 1000 bytes the fixed amount applies, for 5000000000 the tenth gives 500000000. In each
  // pair exactly enough passes and one byte less fails. In the last case the fixed amount alone
  // would just fit in 64 bits, but adding a tenth overflows, which is refused however much is
  // available.
  for (const Case& c : std::vector<Case>{
           {1000, 1000 + 268435456, "ok"},
           {1000, 1000 + 268435455,
            "This LoRA needs 1000 bytes plus 268435456 bytes of safety space, but only 268436455 bytes are available."},
           {5000000000, 5500000000, "ok"},
           {5000000000, 5499999999,
            "This LoRA needs 5000000000 bytes plus 500000000 bytes of safety space, but only 5499999999 bytes are "
            "available."},
           {kMax - 268435456, kMax, "LoRA install size exceeds the supported range."},
       }) {
    // The probe checks its argument as well: it must be asked about the managed root, and by then
    // that folder must exist.
    auto probe = [&](const fs::path& folder) -> Result<std::uint64_t> {
      EXPECT_EQ(folder, root);
      EXPECT_TRUE(fs::is_directory(folder));
      return c.available;
    };
    EXPECT_EQ(text_of(loras::check_lora_install_size(root, c.installed, probe)), c.result) << c.installed;
  }
  auto failing = [](const fs::path&) -> Result<std::uint64_t> { return fail("Could not determine free space."); };
  // The probe's own message comes through unchanged, so an unknown amount of space is not reported
  // as too little.
  EXPECT_EQ(text_of(loras::check_lora_install_size(root, 1, failing)), "Could not determine free space.");
  // The real probe answers for the real file system.
  EXPECT_EQ(text_of(loras::check_lora_install_size(root, 1)), "ok");
}

TEST(LoraTransactions, TheSweepRemovesStagingFoldersOnly) {
  LoraStore store;
  // The first three are swept, including the folder named just ".staging-" with nothing after the
  // prefix. The installation, the repair backup and the pending uninstall stay.
  for (const char* name : {".staging-ink-41/factors/0.a.fp16", ".staging-retired-backup-ink-41-0a1b2c3d4e5f/x",
                           ".staging-/x", "ink/x", ".repair-backup-ink/x", ".uninstall-pending-ink--0a1b2c3d4e5f/x"}) {
    write_installed_file(store / name, "x");
  }
  write_installed_file(store / ".staging-file", "kept");
  // The link has the staging prefix and leads to a folder, so a sweep that followed it would
  // delete the temporary base with the store inside it.
  fs::create_directory_symlink(store.base, store / ".staging-link");
  ASSERT_EQ(text_of(loras::sweep_lora_staging_entries(store.open())), "ok");
  EXPECT_EQ(store.names(), (std::set<std::string>{".repair-backup-ink", ".staging-file", ".staging-link", "ink",
                                                  ".uninstall-pending-ink--0a1b2c3d4e5f"}));
  EXPECT_TRUE(fs::exists(store.base / "data"));

  // A link inside a staging folder stops the sweep before anything behind it is touched.
  write_installed_file(store / ".staging-a-1/x", "x");
  make_dirs(store / ".staging-b-1");
  // The link is one level down, inside a real staging folder, so the sweep meets it only when it
  // looks at what that folder holds.
  fs::create_directory_symlink(store.base, store / ".staging-b-1/out");
  write_installed_file(store / ".staging-c-1/x", "x");
  EXPECT_EQ(text_of(loras::sweep_lora_staging_entries(store.open())), "A managed LoRA child is redirected or unsafe.");
  // The sweep goes through the entries in name order and does not undo what it has done. The first
  // folder is already gone, the second stops it, and the third is not reached.
  EXPECT_FALSE(fs::exists(store / ".staging-a-1"));
  EXPECT_TRUE(fs::exists(store / ".staging-c-1/x"));
}

TEST(LoraTransactions, RetiringTheRuntimeCacheRemovesTheFoldersOfOneManifest) {
  LoraStore store;
  const std::string digest(64, 'c');
  // The cache lies under the data folder but outside the managed root, so the sweep of staging
  // folders does not reach it.
  const fs::path cache = store.base / "data/state/lora-runtime-cache";
  // Nothing to do without a cache.
  EXPECT_EQ(text_of(loras::retire_lora_runtime_cache(cache, digest)), "ok");
  // Retiring a cache that does not exist succeeds and must not create it.
  EXPECT_FALSE(fs::exists(cache));

  // The match is the digest followed by a dash. The folder named by the digest alone and the one
  // of another digest must therefore stay.
  for (const std::string& name : {digest + "-a/deep/x.bin", digest + "-b/y.bin", digest + "/kept.bin",
                                  std::string(64, 'd') + "-a/kept.bin"}) {
    write_installed_file(cache / name, "x");
  }
  EXPECT_EQ(text_of(loras::retire_lora_runtime_cache(cache, digest)), "ok");
  EXPECT_EQ(names_in(cache), (std::set<std::string>{digest, std::string(64, 'd') + "-a"}));

  // A digest must be 64 lower-case hexadecimal digits. Capitals, 63 digits and a letter outside
  // the range are refused before names are matched.
  for (const std::string& bad : {std::string(64, 'C'), std::string(63, 'c'), std::string(64, 'g')}) {
    EXPECT_EQ(text_of(loras::retire_lora_runtime_cache(cache, bad)), "The installed LoRA manifest identity is invalid.");
  }
  // A file of the digest's name stops the whole retirement before anything is removed.
  write_installed_file(cache / (digest + "-a/x.bin"), "x");
  write_installed_file(cache / (digest + "-file"), "x");
  EXPECT_EQ(text_of(loras::retire_lora_runtime_cache(cache, digest)), "The managed LoRA entry is redirected or unsafe.");
  // The matching entries are all checked before the first is removed. The staging sweep differs
  // here, since it deletes as it goes.
  EXPECT_TRUE(fs::exists(cache / (digest + "-a/x.bin")));
  fs::remove(cache / (digest + "-file"));
  // A link with a matching name is refused just as the file was, even though it leads to a real
  // folder.
  fs::create_directory_symlink(store.base, cache / (digest + "-link"));
  EXPECT_EQ(text_of(loras::retire_lora_runtime_cache(cache, digest)), "The managed LoRA entry is redirected or unsafe.");

  // A linked cache folder is not followed.
  fs::remove(cache / (digest + "-link"));
  // The folder of this digest is still inside when the cache moves, so following the link would
  // find something to delete.
  fs::rename(cache, store.base / "elsewhere");
  fs::create_directory_symlink(store.base / "elsewhere", cache);
  EXPECT_EQ(text_of(loras::retire_lora_runtime_cache(cache, digest)), "The private LoRA runtime cache root is unsafe.");
  EXPECT_TRUE(fs::exists(store.base / "elsewhere" / (digest + "-a/x.bin")));
}

TEST(LoraTransactions, InstallationsAreFoundByTheirSignedManifest) {
  LoraStore store;
  const auto ink = lora_variant("ink", "Ink", 'a');
  const auto pen = lora_variant("pen", "Pen", 'p');
  store.install("ink", ink, "Ink.qorlora");
  // Holds the same manifest as "ink" but has a receipt without a file name, so a lookup by
  // manifest has two candidates.
  store.install("ink-copy", ink, std::nullopt);
  store.install("pen", pen, "Pen.qorlora");
  // The receipt still reads after this, so the installation is found and listed but does not
  // verify.
  store.damage("pen");
  // From here on each entry must be passed over: a staging name, an identity with a capital, a
  // link to an installation and a folder with an unusable receipt. The first three lead to the
  // same manifest as "pen", so taking one of them by mistake would show.
  store.install(".staging-pen-1", pen, "Pen.qorlora");
  store.install("Pen", pen, "Pen.qorlora");
  fs::create_directory_symlink(store / "pen", store / "pen-link");
  write_installed_file(store / "broken/.qorlora-install.json", "{}");

  auto found = loras::find_existing_installation(store.root, formats::sha256_hex(pen.manifest_bytes()));
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->installation_id, "pen");
  EXPECT_EQ((*found)->package_file_name, "Pen.qorlora");
  // A damaged installation is returned with this flag off rather than skipped, so a caller can
  // tell damaged from absent.
  EXPECT_FALSE((*found)->verified);

  found = loras::find_existing_installation(store.root, formats::sha256_hex(ink.manifest_bytes()));
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->installation_id, "ink");  // the first in directory order
  EXPECT_TRUE((*found)->verified);
  // Finding no match is a success that holds an empty optional, and calling value() here would
  // throw if the lookup had failed.
  EXPECT_FALSE(loras::find_existing_installation(store.root, std::string(64, '0')).value().has_value());

  auto entries = loras::enumerate_installed_loras(store.root);
  ASSERT_TRUE(entries) << entries.error().message;
  std::vector<std::string> seen;
  // A missing file name is written as a dash, which keeps "ink-copy" distinct from an installation
  // with a recorded name.
  for (const auto& e : *entries) seen.push_back(e.installation_id + " " + e.manifest.display_name + " " +
                                               e.package_file_name.value_or("-"));
  // The damaged "pen" is in the list, so being listed does not mean that the payload verified. The
  // unusable receipt of "broken" leaves that entry out without failing the whole listing.
  EXPECT_EQ(seen, (std::vector<std::string>{"ink Ink Ink.qorlora", "ink-copy Ink -", "pen Pen Pen.qorlora"}));
  EXPECT_NE(text_of(loras::enumerate_installed_loras(store.base / "absent")), "ok");
}

}  // namespace
}  // namespace qor::test
