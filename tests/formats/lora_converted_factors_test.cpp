// A converter's output before it is trusted: where its factor folder stands, the factor records
// against the family layout, every factor file's size and values, the folder holding nothing
// more, the package source linked from it, and the removal of the work folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "core/text.hpp"
#include "formats/conversion/lora_conversion_workspace.hpp"
#include "formats/conversion/lora_converted_factors.hpp"
#include "formats/conversion/lora_factor_layout.hpp"
#include "lora/sample.hpp"
#include "platform/files/dirs.hpp"
#include "support/ascii_case.hpp"
#include "support/error_text.hpp"
#include "support/private_mount.hpp"
#include "support/temp_dir.hpp"

namespace qor::test {
namespace {

namespace fs = std::filesystem;
using namespace qor::formats;

constexpr std::string_view kId = "ink-wash";
// Holds both letter cases, so the intact layout also shows that capital hexadecimal digits are
// accepted.
constexpr std::string_view kDigits = "0123456789abcdefABCDEF01";  // 24 hexadecimal digits

// <temp>/lora-conversion-staging/ink-wash-<24 digits>/factors/, optionally holding a family's
// factor files (zeros: finite).
struct Staging {
  // Members are initialized in this order and each path is built from the one before it, so the
  // order must stay. The temporary folder is also destroyed last.
  TempDir dir;
  fs::path staging = dir / "lora-conversion-staging";
  fs::path work = staging / (std::string(kId) + "-" + std::string(kDigits));
  fs::path factors = work / "factors";

  Staging() { fs::create_directories(factors); }

  // Returns void because ASSERT_* needs that. A failed assertion leaves only this function, and
  // the calling test goes on.
  void write_family(const FactorLayout& layout) const {
    auto folder = platform::open_dir(factors);
    ASSERT_TRUE(folder);
    auto written = devkit::write_zero_factor_files(folder->get(), layout_factor_records(layout));
    ASSERT_TRUE(written) << written.error().message;
  }
};

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Overwrites one 16-bit value in place, low byte first: 0x7c00 at index 8 puts 00 7c at bytes 16
// and 17. The index counts values, not bytes.
void put_u16(const fs::path& path, std::uint64_t index, std::uint16_t value) {
  // Opening for both input and output keeps the other bytes, and fails if the file does not exist
  // yet.
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(index * 2));
  const char bytes[2] = {static_cast<char>(value & 0xff), static_cast<char>(value >> 8)};
  f.write(bytes, 2);
}

struct StagingCase {
  std::string name;
  // The factor folder, lora id and staging folder to check, after changing the tree as needed.
  std::function<std::tuple<fs::path, std::string, fs::path>(const Staging&)> arguments;
  // "ok" for a layout that must pass, otherwise the whole refusal text.
  std::string expected;
};

class ConvertedFactorsStaging : public testing::TestWithParam<StagingCase> {};

TEST_P(ConvertedFactorsStaging, GivesItsText) {
  Staging s;
  // Calling `arguments` also changes the tree on disk, so it has to run before the check.
  const auto [factors, id, staging] = GetParam().arguments(s);
  const auto checked = check_conversion_staging(factors, id, staging);
  EXPECT_EQ(text_of(checked), GetParam().expected);
  // On success the check gives the resolved path of the work folder, one level above the factor
  // folder passed in.
  if (checked) {
    EXPECT_EQ(*checked, fs::canonical(s.work));
  }
}

// A work folder beside the fixture's, named with the suffix, holding "factors".
fs::path sibling_factors(const Staging& s, const std::string& name) {
  const fs::path factors = s.staging / name / "factors";
  // The folder really exists, so a refusal can only be about its name and not about something
  // missing.
  fs::create_directories(factors);
  return factors;
}

// The lambdas capture `id` by value because they run long after this function has returned.
std::vector<StagingCase> staging_cases() {
  const std::string identity = "The converted LoRA staging identity is invalid.";
  const std::string outside = "The converted LoRA staging layout is outside the app namespace.";
  const std::string unsafe = "The converted LoRA staging directory is redirected or unsafe.";
  const std::string id(kId);
  using Args = std::tuple<fs::path, std::string, fs::path>;
  // Each case departs from the intact layout in one respect. The non-hex name is 23 digits plus
  // "g", so its length of 24 is right and only one character is wrong. "ink-wasx" is as long as
  // "ink-wash", so the letters themselves must be compared. "factors/../factors" leads to the
  // right folder and is refused for its spelling alone.
  return {
      {"IntactLayoutGivesTheWorkFolder", [id](const Staging& s) { return Args{s.factors, id, s.staging}; }, "ok"},
      {"TwentyThreeDigitsAreRefused",
       [id](const Staging& s) { return Args{sibling_factors(s, id + "-" + std::string(23, 'a')), id, s.staging}; },
       identity},
      {"TwentyFiveDigitsAreRefused",
       [id](const Staging& s) { return Args{sibling_factors(s, id + "-" + std::string(25, 'a')), id, s.staging}; },
       identity},
      {"NonHexDigitIsRefused",
       [id](const Staging& s) { return Args{sibling_factors(s, id + "-" + std::string(23, 'a') + "g"), id, s.staging}; },
       identity},
      {"AnotherIdentifierIsRefused", [](const Staging& s) { return Args{s.factors, "ink-wasx", s.staging}; }, identity},
      {"FactorFolderInCapitalsIsOutside",
       [id](const Staging& s) {
         // Made beside the real "factors", so the path exists and only the letter case of its last
         // part is wrong.
         fs::create_directories(s.work / "Factors");
         return Args{s.work / "Factors", id, s.staging};
       },
       outside},
      {"StagingFolderOfAnotherNameIsOutside",
       [id](const Staging& s) {
         // The work folder's name is valid and the staging folder passed in agrees with the path,
         // which leaves the name "staging" as the only fault.
         const fs::path other = s.dir / "staging" / s.work.filename() / "factors";
         fs::create_directories(other);
         return Args{other, id, s.dir / "staging"};
       },
       outside},
      {"DotDotComponentIsNotNormalized",
       [id](const Staging& s) { return Args{s.factors / ".." / "factors", id, s.staging}; },
       "The converted LoRA staging path is not normalized."},
      {"FactorFolderAloneIsNoLayout", [id](const Staging& s) { return Args{"factors", id, s.staging}; },
       "The converted LoRA staging layout is invalid."},
      {"MissingFactorFolderIsMissing",
       [id](const Staging& s) {
         // fs::remove deletes a folder only when it is empty, which holds here because no factor
         // files were written.
         fs::remove(s.factors);
         return Args{s.factors, id, s.staging};
       },
       "The converted LoRA staging directory is missing."},
      {"LinkedFactorFolderIsRedirected",
       [id](const Staging& s) {
         fs::remove(s.factors);
         fs::create_directories(s.dir / "elsewhere");
         // The link stands exactly where the factor folder was and leads to a real folder, so a
         // check that followed links would find nothing wrong.
         fs::create_directory_symlink(s.dir / "elsewhere", s.factors);
         return Args{s.factors, id, s.staging};
       },
       unsafe},
      {"LinkedStagingFolderIsRedirected",
       [id](const Staging& s) {
         // Here the link is higher up in the path. It has the required name and leads to the very
         // staging folder passed as trusted, so comparing resolved paths alone would let it
         // through.
         const fs::path linked = s.dir / "link" / "lora-conversion-staging";
         fs::create_directories(linked.parent_path());
         fs::create_directory_symlink(s.staging, linked);
         return Args{linked / s.work.filename() / "factors", id, s.staging};
       },
       unsafe},
      {"StagingOtherThanTheTrustedOneEscapes",
       [id](const Staging& s) {
         // This folder exists and is no link, and the factor path is well formed; the only fault
         // is that the one does not lie inside the other.
         fs::create_directories(s.dir / "trusted");
         return Args{s.factors, id, s.dir / "trusted"};
       },
       "The converted LoRA factor directory escaped its staging directory."},
      {"MissingTrustedStagingIsUnavailable",
       [id](const Staging& s) { return Args{s.factors, id, s.dir / "absent"}; },
       "The trusted LoRA staging root is unavailable."},
  };
}

// The case name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ConvertedFactorsStaging, testing::ValuesIn(staging_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(ConvertedFactors, Fp16FilesMustBeFiniteAndOfTheirExactSize) {
  TempDir dir;
  // The check as the inventory makes it, on a name in the open folder.
  const platform::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  // One scratch buffer serves all the calls, so a check must not be misled by what an earlier file
  // left in it.
  std::vector<std::uint8_t> buffer;
  // Only the last part of the path is used, looked up in the open folder, so every file tested has
  // to lie directly in `dir`.
  auto verify_fp16_factor = [&](const fs::path& path, std::uint64_t bytes) {
    return verify_fp16_factor_at(folder.get(), path.filename().native(), bytes, buffer);
  };
  const std::string nonfinite = "A converted LoRA factor contains a non-finite FP16 value.";
  const std::string bad_type = "A converted LoRA factor has an invalid file type or byte count.";
  // Nine values, so the last one lies past the whole words; each case sets one of them.
  struct Case {
    std::uint16_t value;
    std::uint64_t index;
    std::string expected;
  };
  // An FP16 value is infinite or NaN exactly when all its exponent bits, 0x7c00, are set. 0x7c00
  // and 0xfc00 are the infinities, 0x7e00 and 0xffff are NaNs. 0x7bff and 0xfbff, the largest
  // finite values of either sign, sit one step below the infinities; 0x0001 is the smallest
  // subnormal and 0x8000 is negative zero.
  for (const Case& c : std::vector<Case>{{0x7c00, 0, nonfinite},
                                         {0xfc00, 5, nonfinite},
                                         {0x7e00, 8, nonfinite},
                                         {0xffff, 3, nonfinite},
                                         {0x7bff, 8, "ok"},
                                         {0x0001, 0, "ok"},
                                         {0x8000, 4, "ok"},
                                         {0xfbff, 7, "ok"}}) {
    const fs::path path = dir / "factor.fp16";
    // Written afresh in each round, so the one value set next is the only one that is not zero.
    write_bytes(path, std::string(18, '\0'));
    put_u16(path, c.index, c.value);
    EXPECT_EQ(text_of(verify_fp16_factor(path, 18)), c.expected) << std::hex << c.value;
  }
  write_bytes(dir / "odd.fp16", std::string(3, '\0'));
  // The size is the expected one and the bytes are all zero, but three bytes do not divide into
  // 16-bit values. The refusal uses the non-finite text.
  EXPECT_EQ(text_of(verify_fp16_factor(dir / "odd.fp16", 3)), nonfinite);
  EXPECT_EQ(text_of(verify_fp16_factor(dir / "odd.fp16", 4)), bad_type);
  // The target is a valid file of 18 bytes, as the loop's last case left it, so the refusal is for
  // the link itself.
  fs::create_symlink(dir / "factor.fp16", dir / "link.fp16");
  EXPECT_EQ(text_of(verify_fp16_factor(dir / "link.fp16", 18)), bad_type);
  fs::create_directory(dir / "folder.fp16");
  EXPECT_EQ(text_of(verify_fp16_factor(dir / "folder.fp16", 18)), bad_type);
  // No writer: a blocking open would never return.
  ASSERT_EQ(::mkfifo((dir / "fifo.fp16").c_str(), 0600), 0);
  // A FIFO reports a size of 0, which equals the size asked for, so it has to be refused by its
  // type.
  EXPECT_EQ(text_of(verify_fp16_factor(dir / "fifo.fp16", 0)), bad_type);
  EXPECT_EQ(text_of(verify_fp16_factor(dir / "absent.fp16", 18)), "A converted LoRA factor is missing.");
}

struct InventoryCase {
  std::string name;
  // Changes the written factor folder before the check; null leaves it intact.
  std::function<void(const Staging&)> change;
  std::string expected;
};

class ConvertedFactorsZImageInventory : public testing::TestWithParam<InventoryCase> {};

TEST_P(ConvertedFactorsZImageInventory, GivesItsText) {
  Staging s;
  s.write_family(zimage_factor_layout());
  // Calling an empty std::function would throw, hence the test. The change comes after
  // write_family because it edits files that must already be there.
  if (GetParam().change) GetParam().change(s);
  // The records come straight from the layout, so whatever is refused here is due to the files on
  // disk.
  EXPECT_EQ(text_of(check_zimage_factor_inventory(s.factors, layout_factor_records(zimage_factor_layout()))),
            GetParam().expected);
}

std::vector<InventoryCase> zimage_inventory_cases() {
  const std::string first = "0000-layer-00-attention-to_q-a.fp16";
  // Value index 40959 in this file is byte offset 81918. It must lie inside the file: a write past
  // the end would lengthen it, and the byte count would be refused instead of the infinity.
  const std::string last = "0209-layer-29-feed_forward-w3-b.fp16";
  const std::string unexpected = "The converted Z-Image factor directory contains unexpected files.";
  // Extra names, names in other letter case and names that are not UTF-8 each have their own
  // expected text. A renamed factor is reported as missing, although its new name is also one the
  // records do not hold.
  return {
      {"IntactFactorsPass", nullptr, "ok"},
      {"FactorOneByteShortIsRefused",
       [first](const Staging& s) { fs::resize_file(s.factors / first, fs::file_size(s.factors / first) - 1); },
       "A converted LoRA factor has an invalid file type or byte count."},
      {"InfinityIsRefused", [last](const Staging& s) { put_u16(s.factors / last, 40959, 0x7c00); },
       "A converted LoRA factor contains a non-finite FP16 value."},
      {"ExtraTextFileIsUnexpected", [](const Staging& s) { write_bytes(s.factors / "notes.txt", "x"); }, unexpected},
      // Names are exact bytes here: a copy in other letter case is one more file.
      {"CaseVariantBesideTheFactorIsUnexpected",
       [first](const Staging& s) { fs::copy_file(s.factors / first, s.factors / test::ascii_uppercase(first)); },
       unexpected},
      {"FactorInOtherLetterCaseIsMissing",
       [first](const Staging& s) { fs::rename(s.factors / first, s.factors / test::ascii_uppercase(first)); },
       "A converted LoRA factor is missing."},
      {"SubFolderIsUnsafe", [](const Staging& s) { fs::create_directory(s.factors / "nested"); },
       "The converted Z-Image factor directory contains an unsafe entry."},
      {"LinkInPlaceOfAFactorIsRefused",
       [first](const Staging& s) {
         // The real file moves out to the work folder and a link takes its name. The list of names
         // is still complete and the content still valid, so the file's type must be what is
         // refused.
         fs::rename(s.factors / first, s.work / first);
         fs::create_symlink(s.work / first, s.factors / first);
       },
       "A converted LoRA factor has an invalid file type or byte count."},
      {"NameThatIsNotUtf8IsInvalid", [](const Staging& s) { write_bytes(s.factors / "\xff.fp16", ""); },
       "The converted Z-Image factor filename is invalid."},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, ConvertedFactorsZImageInventory, testing::ValuesIn(zimage_inventory_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(ConvertedFactors, EachFamilyNamesItselfAndChecksItsRecordsFirst) {
  {
    Staging s;
    s.write_family(flux2_klein_factor_layout());
    const std::vector<FactorRecord> records = layout_factor_records(flux2_klein_factor_layout());
    EXPECT_EQ(text_of(check_flux2_factor_inventory(s.factors, records)), "ok");
    // Empty and named much like a factor, yet no record names it, so it counts as unexpected.
    write_bytes(s.factors / "0144-a.fp16", "");
    EXPECT_EQ(text_of(check_flux2_factor_inventory(s.factors, records)),
              "The converted FLUX.2 factor directory contains unexpected files.");
    // The FLUX.2 records are not a Z-Image layout.
    EXPECT_EQ(text_of(check_zimage_factor_inventory(s.factors, records)),
              "The converted Z-Image LoRA factor inventory is incomplete.");
  }
  Staging s;
  s.write_family(krea2_factor_layout());
  std::vector<FactorRecord> records = layout_factor_records(krea2_factor_layout());
  // Taken by reference, because the values must change in the vector itself. The Krea 2 check is
  // expected to accept every record with this type and normalization.
  for (FactorRecord& r : records) {
    r.source_dtype = "FP32";
    r.normalization = "none";
  }
  EXPECT_EQ(text_of(check_krea2_factor_inventory(s.factors, records)), "ok");
  // The text for this family carries no family name, unlike the two others.
  write_bytes(s.factors / "extra.fp16", "");
  EXPECT_EQ(text_of(check_krea2_factor_inventory(s.factors, records)),
            "The converted LoRA factor directory contains unexpected files.");
  // A wrong normalization is refused before any file is read, even with no folder at all.
  records[0].normalization = "alpha-over-rank";
  EXPECT_EQ(text_of(check_krea2_factor_inventory(s.dir / "absent", records)),
            "The converted LoRA factor inventory is incomplete.");
}

TEST(ConvertedFactors, PackageSourceLinksTheVerifiedFilesOnce) {
  Staging s;
  s.write_family(zimage_factor_layout());
  auto source = build_converted_package_source(s.factors, s.work);
  ASSERT_TRUE(source) << source.error().message;
  EXPECT_EQ(*source, fs::canonical(s.work) / "package-source");
  std::size_t linked = 0;
  for (const auto& entry : fs::directory_iterator(*source / "factors")) {
    // lstat does not follow links, so equal inode numbers mean a hard link; a symbolic link would
    // show an inode of its own.
    struct stat ours {}, theirs {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &ours), 0);
    ASSERT_EQ(::lstat((s.factors / entry.path().filename()).c_str(), &theirs), 0);
    EXPECT_EQ(ours.st_ino, theirs.st_ino) << entry.path();
    ++linked;
  }
  // Without the count, an empty folder would pass the loop above. Pairs 0000 to 0209, each with an
  // a and a b file, make 420.
  EXPECT_EQ(linked, 420u);
  // The first call left its folder in place, so the source can be built only once per work folder.
  EXPECT_EQ(text_of(build_converted_package_source(s.factors, s.work)),
            "Could not create the confined LoRA package source: File exists");
}

TEST(ConvertedFactors, PackageSourceRefusesAFolderOutsideOrAnUnsafeEntry) {
  Staging s;
  // Named "factors" and really there, but not under the work folder.
  fs::create_directories(s.dir / "other" / "factors");
  EXPECT_EQ(text_of(build_converted_package_source(s.dir / "other" / "factors", s.work)),
            "The converted LoRA package source escaped its verified staging directory.");
  // This path is outside the work folder too, yet the missing folder is what gets reported.
  EXPECT_EQ(text_of(build_converted_package_source(s.dir / "absent", s.work)),
            "The converted LoRA factor directory is invalid.");
  fs::create_directory(s.factors / "nested");
  EXPECT_EQ(text_of(build_converted_package_source(s.factors, s.work)),
            "The verified LoRA factor source contains an unsafe entry.");
}

TEST(ConvertedFactors, WorkspaceRemovesTheWholeWorkFolderOnlyWhileItsFactorsStand) {
  {
    Staging s;
    s.write_family(zimage_factor_layout());
    auto workspace = open_conversion_workspace(s.factors, kId, s.staging);
    ASSERT_TRUE(workspace) << workspace.error().message;
    // Adds a second subfolder, so the removal has to clear more than the factor folder it was
    // opened with.
    ASSERT_TRUE(build_converted_package_source(s.factors, s.work));
    EXPECT_TRUE(remove_conversion_workspace(*workspace));
    // Once the removal has succeeded the guard is disarmed and its destructor has nothing left to
    // do.
    EXPECT_FALSE(workspace->armed());
    EXPECT_FALSE(fs::exists(s.work));
    EXPECT_TRUE(fs::exists(s.staging));
  }
  {
    Staging s;
    auto workspace = open_conversion_workspace(s.factors, kId, s.staging);
    ASSERT_TRUE(workspace);
    // With the factor folder gone the removal must refuse, leave the work folder standing and stay
    // armed.
    fs::remove(s.factors);
    EXPECT_FALSE(remove_conversion_workspace(*workspace));
    EXPECT_TRUE(workspace->armed());
    EXPECT_TRUE(fs::exists(s.work));
  }
  // A guard dropped while armed removes its folder.
  Staging s;
  // A file inside makes the folder non-empty, so dropping the guard has to remove a tree and not
  // just an empty folder.
  write_bytes(s.factors / "0000-a.fp16", "");
  {
    auto workspace = open_conversion_workspace(s.factors, kId, s.staging);
    ASSERT_TRUE(workspace);
    // The duty to remove passes to `moved`, whose destructor does it at the end of this block.
    ConversionWorkspace moved = std::move(workspace).value();
    EXPECT_TRUE(moved.armed());
  }
  EXPECT_FALSE(fs::exists(s.work));
  EXPECT_EQ(text_of(open_conversion_workspace(s.factors, kId, s.staging)),
            "The converted LoRA staging directory is missing.");
}

// Needs root: the mounts are made in a private mount namespace.
TEST(ConvertedFactors, MountPointsAreRedirectedAndRemovalStopsAtThem) {
  if (!PrivateTmpfs::available()) GTEST_SKIP() << "needs root (a private mount namespace)";
  {
    Staging s;
    // The path keeps its spelling and holds no link; only the file system mounted on it is
    // foreign. Declared after `s`, so it is destroyed before the temporary folder is cleaned up.
    PrivateTmpfs mounted(s.factors);
    ASSERT_TRUE(mounted.mounted());
    EXPECT_EQ(text_of(check_conversion_staging(s.factors, kId, s.staging)),
              "The converted LoRA staging directory is redirected or unsafe.");
  }
  Staging s;
  // Opened before the mount is made, so the removal is the first step to meet it.
  auto workspace = open_conversion_workspace(s.factors, kId, s.staging);
  ASSERT_TRUE(workspace) << workspace.error().message;
  PrivateTmpfs mounted(s.work / "package-source");
  ASSERT_TRUE(mounted.mounted());
  // Witness inside the mounted file system: it survives only if the removal stops at the mount
  // point.
  write_bytes(s.work / "package-source" / "kept.txt", "x");
  EXPECT_FALSE(remove_conversion_workspace(*workspace));
  EXPECT_TRUE(fs::exists(s.work / "package-source" / "kept.txt"));
}

}  // namespace
}  // namespace qor::test
