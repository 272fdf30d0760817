// The support bundle: the checks on its destination, its two stored entries, publication over an
// existing bundle without a window in which the name holds half a zip, and the export command.
#include "app/shell/support_bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/sha256.hpp"
#include "platform/fd.hpp"
#include "platform/zip/zip_reader.hpp"
#include "support/temp_dir.hpp"
#include "testhooks/dialogs_double.hpp"

namespace qor::app::shell {
namespace {

namespace fs = std::filesystem;
using Kind = testhooks::ScriptedDialogs::Kind;

// Null status and drive pointers and an empty registry are enough for a document, so the bundle
// tests need neither an engine nor a log folder. The digest is just 64 filler characters.
json::Value sample_document() {
  return build_support_diagnostics("0.20.7", nullptr, nullptr, {}, {{"backend.log", 3, std::string(64, 'c')}},
                                   {"linux", "x86_64"});
}

// The mode stays optional so that an entry without a Unix mode fails the comparison with 0100600
// instead of passing as some number.
struct BundleEntry {
  std::string name;
  std::uint16_t method;
  std::optional<std::uint32_t> mode;
  std::string data;
};

std::vector<BundleEntry> read_bundle(const fs::path& path) {
  std::vector<BundleEntry> out;
  // The archive is given only the raw descriptor, so the owner is declared first and outlives it:
  // locals are destroyed in reverse order.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto archive = platform::ZipArchive::open(fd.get(), 16);
  EXPECT_TRUE(archive) << archive.error().message;
  if (!archive) return out;
  for (std::uint64_t i = 0; i < archive->entry_count(); ++i) {
    auto entry = archive->entry(i);
    auto reader = archive->open_entry(i);
    auto data = reader->read_all(1 << 20);
    // A failed read becomes a visible text, so the caller's comparison of the contents fails and
    // shows why.
    out.push_back({entry->name, entry->method, entry->unix_mode(), data ? *data : "<unreadable>"});
  }
  return out;
}

// The DOS time and date fields of every central-directory record, as stored.
std::vector<std::pair<std::uint16_t, std::uint16_t>> dos_stamps(const std::string& zip) {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> stamps;
  // Zip fields are little-endian: bytes 21 00 (hex) give 33. Going through unsigned char keeps a
  // byte of 0x80 or more from being sign-extended into the upper half.
  auto u16 = [&zip](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(zip[at]) | (static_cast<unsigned char>(zip[at + 1]) << 8));
  };
  // Searches the raw bytes for the central-directory signature instead of using the reader. This
  // works here because the entries are stored text that does not contain the signature. Each
  // search resumes four bytes on, just past the signature already found.
  for (std::size_t at = zip.find("PK\x01\x02"); at != std::string::npos; at = zip.find("PK\x01\x02", at + 4)) {
    // In a central-directory record the time is at offset 12 and the date at offset 14, counted
    // from the signature.
    stamps.emplace_back(u16(at + 12), u16(at + 14));
  }
  return stamps;
}

// Runs the body with TZ set to zone, then restores the process's zone.
template <class Fn>
void in_time_zone(const char* zone, Fn body) {
  const char* before = std::getenv("TZ");
  // The text is copied because setenv may invalidate the pointer getenv returned. Afterwards the
  // pointer serves only to tell a zone that was unset from one that was set, so an unset TZ is
  // removed again and not left as an empty string.
  std::string saved = before ? before : "";
  ::setenv("TZ", zone, 1);
  ::tzset();
  body();
  if (before) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

// Rebuilds the name of the temporary that an export by the given process uses: bundle.zip and
// process 42 give bundle.zip.partial-42.
std::string partial_name(const fs::path& destination, pid_t pid) {
  return destination.filename().string() + ".partial-" + std::to_string(pid);
}

class SupportBundleTest : public ::testing::Test {
 protected:
  // Must stay ahead of out_, whose initialiser uses it; members are initialised in the order of
  // declaration.
  test::TempDir tmp_;
  fs::path out_ = tmp_ / "out";
  void SetUp() override { fs::create_directories(out_); }
  // Sorted because a directory iterator returns names in no particular order.
  std::vector<std::string> listing() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(out_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(SupportBundleTest, TheBundleHoldsTheDocumentAndTheReadmeStoredAndOwnerOnly) {
  const json::Value document = sample_document();
  // The zones lie far apart: Kiritimati is 14 hours ahead of UTC, Etc/GMT+12 is 12 hours behind
  // despite its sign, and St. John's has a half-hour offset. A stamp converted through local time
  // would differ between them.
  for (const char* zone : {"UTC", "Pacific/Kiritimati", "Etc/GMT+12", "America/St_Johns"}) {
    SCOPED_TRACE(zone);
    // A failed ASSERT returns from this lambda only, so in_time_zone still restores the process's
    // zone.
    in_time_zone(zone, [&] {
      auto exported = write_support_bundle(out_ / "bundle.zip", document);
      ASSERT_TRUE(exported) << exported.error().message;
      const std::string zip = test::read_file(out_ / "bundle.zip");
      // 1980-01-01 00:00:00: time 0, date (0 << 9) | (1 << 5) | 1.
      EXPECT_EQ(dos_stamps(zip), (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{0, 33}, {0, 33}}));
    });
  }
  // Each round wrote to the same path, so this reads the bundle of the last zone.
  std::vector<BundleEntry> entries = read_bundle(out_ / "bundle.zip");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "diagnostics.json");
  EXPECT_EQ(entries[1].name, "README.txt");
  for (const BundleEntry& entry : entries) {
    EXPECT_EQ(entry.method, platform::kZipStored) << entry.name;
    // 0100000 marks a regular file and 0600 is read and write for the owner. This is the mode
    // recorded inside the zip; the mode of the bundle on disk is checked separately below.
    EXPECT_EQ(entry.mode, 0100600u) << entry.name;
  }
  EXPECT_EQ(entries[0].data, json::to_pretty(document, json::KeyOrder::sorted) + "\n");
  EXPECT_TRUE(entries[0].data.starts_with("{\n  \"application\": {\n"));
  // The size is pinned on its own because comparing with the constant would still pass if the
  // constant itself were changed.
  EXPECT_EQ(entries[1].data.size(), 204u);
  EXPECT_EQ(entries[1].data, kSupportBundleReadme);
  struct stat st {};
  ASSERT_EQ(::stat((out_ / "bundle.zip").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SupportBundleTest, AnExistingBundleIsReplacedAndTheResultDescribesTheNewFile) {
  tmp_.write("out/bundle.zip", "the old bundle");
  auto exported = write_support_bundle(out_ / "bundle.zip", sample_document());
  ASSERT_TRUE(exported) << exported.error().message;
  const std::string zip = test::read_file(out_ / "bundle.zip");
  EXPECT_EQ(exported->file_name, "bundle.zip");
  EXPECT_EQ(exported->bytes, zip.size());
  EXPECT_EQ(exported->sha256, digest_to_hex(sha256_bytes(zip)));
  // The members keep the order fileName, bytes, sha256; sorted output would put bytes first.
  EXPECT_EQ(json::to_compact(exported->to_json()), R"({"fileName":"bundle.zip","bytes":)" + std::to_string(zip.size()) +
                                                       R"(,"sha256":")" + exported->sha256 + "\"}");
  // The sole name left is the bundle, so the temporary is gone after a successful publication.
  EXPECT_EQ(listing(), std::vector<std::string>{"bundle.zip"});
}

TEST_F(SupportBundleTest, TheDestinationIsCheckedBeforeAnythingIsWritten) {
  const json::Value document = sample_document();
  // Turns either outcome into a text, so an export that wrongly succeeds shows up as "(written)"
  // in the failed comparison.
  auto refused = [&](const fs::path& destination) {
    auto result = write_support_bundle(destination, document);
    return result ? std::string("(written)") : result.error().message;
  };
  EXPECT_EQ(refused(out_ / "bundle.ZIP"), "Support bundle output must use the .zip extension.");
  EXPECT_EQ(refused(out_ / "bundle"), "Support bundle output must use the .zip extension.");
  // A name that is only a leading dot and letters has no extension in std::filesystem, so this
  // counts as missing one.
  EXPECT_EQ(refused(out_ / ".zip"), "Support bundle output must use the .zip extension.");
  EXPECT_EQ(refused("bundle.zip"), "The support bundle destination is invalid.");
  EXPECT_EQ(refused(tmp_ / "missing/bundle.zip"), "The support bundle destination directory is unavailable.");
  tmp_.write("file", "x");
  // The parent exists but is a regular file, and gets the same answer as a missing directory.
  EXPECT_EQ(refused(tmp_ / "file/bundle.zip"), "The support bundle destination directory is unavailable.");

  // A leftover temporary of this process refuses the export; another process's is not ours.
  tmp_.write("out/" + partial_name(out_ / "bundle.zip", ::getpid()), "half");
  // The neighbouring process number stands for another export. Its file stays in place to the end,
  // and the last export succeeds beside it.
  tmp_.write("out/" + partial_name(out_ / "bundle.zip", ::getpid() + 1), "other");
  EXPECT_EQ(refused(out_ / "bundle.zip"), "An unfinished support bundle already exists at the selected destination.");
  EXPECT_EQ(test::read_file(out_ / partial_name(out_ / "bundle.zip", ::getpid())), "half");
  fs::remove(out_ / partial_name(out_ / "bundle.zip", ::getpid()));
  EXPECT_EQ(refused(out_ / "bundle.zip"), "(written)");
}

TEST_F(SupportBundleTest, AFailedPublicationLeavesNoTemporaryAndTheDestinationAsItWas) {
  // A directory with content holds the destination's name. The checks on the path let it through,
  // so the failure comes at publication, when a temporary already exists and has to be cleaned up.
  fs::create_directories(out_ / "taken.zip/inside");
  auto result = write_support_bundle(out_ / "taken.zip", sample_document());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("Could not publish the support bundle: ")) << result.error().message;
  EXPECT_TRUE(fs::is_directory(out_ / "taken.zip/inside"));
  EXPECT_EQ(listing(), std::vector<std::string>{"taken.zip"});

  // A temporary that another export holds is never removed by this one.
  const fs::path temporary = out_ / partial_name(out_ / "b.zip", ::getpid());
  tmp_.write("out/" + temporary.filename().string(), "another export's");
  // Calls the inner step directly with a chosen temporary. Through write_support_bundle the
  // leftover would be refused earlier, with the "unfinished" message, and the clash at creation
  // would not be reached.
  auto clash = write_support_bundle_archive(temporary, out_ / "b.zip", sample_document());
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().message.starts_with("Could not create the support bundle: ")) << clash.error().message;
  EXPECT_EQ(test::read_file(temporary), "another export's");
}

TEST_F(SupportBundleTest, TheExportAsksForTheDestinationAndADismissedDialogWritesNothing) {
  SupportSources sources;
  sources.host = {"linux", "x86_64"};
  // This folder is never created, and the engine and catalog sources stay unset; the export still
  // succeeds without them.
  sources.log_folder = [this]() -> Result<fs::path> { return tmp_ / "logs"; };
  testhooks::ScriptedDialogs dialogs;
  // The scripted outcomes are used up in this order, one for each export below: dismissed, a
  // chosen path, then a failure.
  dialogs.answer_path(Kind::save_file, std::nullopt);
  dialogs.answer_path(Kind::save_file, out_ / "bundle.zip");
  dialogs.fail_next(Kind::save_file, "no display");

  auto cancelled = export_support_bundle(sources, dialogs);
  ASSERT_TRUE(cancelled) << cancelled.error().message;
  // Dismissing the dialog is a successful result with its own shape, not an error.
  EXPECT_EQ(json::to_compact(*cancelled), R"({"cancelled":true})");
  EXPECT_TRUE(listing().empty());

  auto exported = export_support_bundle(sources, dialogs);
  ASSERT_TRUE(exported) << exported.error().message;
  EXPECT_EQ(*exported->find("fileName")->if_string(), "bundle.zip");
  EXPECT_EQ(listing(), std::vector<std::string>{"bundle.zip"});

  EXPECT_EQ(export_support_bundle(sources, dialogs).error().message,
            "The support bundle picker stopped unexpectedly: no display");
  platform::FileDialogRequest asked = std::get<platform::FileDialogRequest>(dialogs.requests()[0].details);
  EXPECT_EQ(asked, (platform::FileDialogRequest{"Export AI Qor Studio Support Bundle",
                                                {{"ZIP support bundle", {"zip"}}},
                                                std::nullopt,
                                                "AI-Qor-Studio-Support.zip"}));
}

}  // namespace
}  // namespace qor::app::shell
