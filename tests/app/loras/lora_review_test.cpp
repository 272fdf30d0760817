// LoRA package reviews: the stable inspection of a chosen file, and the one-review store and its
// lifetime.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/loras/lora_review.hpp"
#include "core/hex.hpp"
#include "core/text.hpp"
#include "formats/lora_package_fixture.hpp"
#include "support/ascii_case.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_forge.hpp"

namespace qor::test {
namespace {

namespace fs = std::filesystem;
using app::loras::LoraPackageReviewStore;
using app::loras::LoraReviewClock;
using namespace std::chrono_literals;

// Shared by the cases where a regular file is still at the path but is not the one first
// identified. A missing file and a link have messages of their own.
constexpr std::string_view kChanged = "The selected LoRA package changed during review. Choose it again.";
// One message covers a review that timed out, one replaced by a newer review and a well-formed
// token that matches nothing.
constexpr std::string_view kExpired = "The LoRA-package review expired. Choose it again.";

// Members are initialised in the order they are declared: path writes the fixture's entries into
// dir, so it has to come after both.
struct PackageFile {
  TempDir dir;
  LoraPackageFixture fixture;
  fs::path path = dir.write("Ink Wash.qorlora", forge_zip(fixture.entries()));
};

// A store whose clock the test moves.
struct FakeClockStore {
  // The clock starts at its epoch, so the stored_at of a review put before the clock moves equals
  // a default time_point.
  LoraReviewClock::time_point now{};
  // The lambda keeps this pointer and reads now at each call. A copied or moved FakeClockStore
  // would still read the clock of the first object, so the tests use it where it was created.
  LoraPackageReviewStore store{[this] { return now; }};

  // A failure is reported here and an empty token returned, so the calling test goes on. The paths
  // the tests pass are never created, so storing a review does not depend on the file being there.
  std::string put(const fs::path& path) {
    auto token = store.store_lora_package_review(path, {}, {});
    EXPECT_TRUE(token) << token.error().message;
    return token.value_or("");
  }
};

TEST(LoraReview, AStableInspectionGivesThePackageUntrustedAndTheIdentityReadBeforeIt) {
  PackageFile f;
  auto stable = app::loras::inspect_lora_package_stable(f.path);
  ASSERT_TRUE(stable) << stable.error().message;
  EXPECT_EQ(stable->package.manifest, f.fixture.manifest);
  EXPECT_EQ(stable->package.manifest_bytes, f.fixture.manifest_bytes());
  EXPECT_FALSE(stable->package.publisher_trusted);
  // The file has not changed, so opening it again must give the same identity as the one recorded
  // with the inspection.
  EXPECT_EQ(stable->identity, app::models::open_reviewed_package_file(f.path).value());
}

TEST(LoraReview, AFileChangedDuringTheInspectionIsRefused) {
  struct Case {
    const char* what;
    std::function<void(const PackageFile&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"touched",
       [](const PackageFile& f) {
         // UTIME_OMIT leaves the access time alone, and the modification time becomes 1000000000
         // seconds and 5 nanoseconds. The bytes stay the same, so comparing contents alone would
         // miss this change.
         const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 5}};
         ASSERT_EQ(::utimensat(AT_FDCWD, f.path.c_str(), times, 0), 0);
       },
       std::string(kChanged)},
      {"replaced by a copy",
       [](const PackageFile& f) {
         // The copy exists beside the original before it is renamed over it, so the path ends at a
         // different file with equal bytes.
         fs::copy_file(f.path, f.dir / "copy");
         fs::rename(f.dir / "copy", f.path);
       },
       std::string(kChanged)},
      {"removed", [](const PackageFile& f) { fs::remove(f.path); }, "The reviewed package file is no longer available."},
      {"replaced by a link",
       [](const PackageFile& f) {
         // The link leads to the original file, whose content is unchanged. It is the link at the
         // chosen path that is refused.
         fs::rename(f.path, f.dir / "moved");
         fs::create_symlink(f.dir / "moved", f.path);
       },
       "The reviewed package file is redirected or unsafe."},
  };
  for (const Case& c : cases) {
    PackageFile f;
    auto inspect = [&](const fs::path& path) {
      // The inspection runs on the intact file first and the change follows, so inspecting
      // succeeds and the refusal has to come from the check made afterwards.
      auto inspected = app::loras::inspect_untrusted_lora_package(path);
      c.change(f);
      return inspected;
    };
    EXPECT_EQ(text_of(app::loras::inspect_lora_package_stable(f.path, inspect)), c.message) << c.what;
  }

  // The inspection's own failure and a path that is not a file pass through unchanged.
  PackageFile g;
  EXPECT_EQ(text_of(app::loras::inspect_lora_package_stable(
                g.path, [](const fs::path&) -> Result<formats::InspectedLoraPackage> { return fail("bad zip"); })),
            "bad zip");
  EXPECT_EQ(text_of(app::loras::inspect_lora_package_stable(g.dir.path())),
            "The reviewed package file is redirected or unsafe.");
}

TEST(LoraReview, AReviewLivesExactly7200SecondsAndTakingItKeepsIt) {
  FakeClockStore s;
  const std::string token = s.put("/packages/a.qorlora");
  EXPECT_TRUE(is_lower_hex(token, 64)) << token;
  // The limit is inclusive: at exactly 7200 seconds the review is still given out, and one
  // nanosecond later it is not.
  s.now += 7200s;
  // Taking it twice shows that a take does not use the review up. stored_at stays at the epoch, so
  // a take does not extend its life either.
  for (int i = 0; i < 2; ++i) {
    auto review = s.store.take_lora_package_review(token);
    ASSERT_TRUE(review) << review.error().message;
    EXPECT_EQ(review->package_path, "/packages/a.qorlora");
    EXPECT_EQ(review->stored_at, LoraReviewClock::time_point{});
  }
  s.now += 1ns;
  EXPECT_EQ(text_of(s.store.take_lora_package_review(token)), kExpired);
  // Gone for good, even if the clock steps back.
  s.now = {};
  EXPECT_EQ(text_of(s.store.take_lora_package_review(token)), kExpired);
}

TEST(LoraReview, ASecondReviewExpiresTheFirst) {
  FakeClockStore s;
  const std::string first = s.put("/packages/a.qorlora");
  const std::string second = s.put("/packages/b.qorlora");
  EXPECT_NE(first, second);
  EXPECT_EQ(text_of(s.store.take_lora_package_review(first)), kExpired);
  EXPECT_EQ(s.store.take_lora_package_review(second).value().package_path, "/packages/b.qorlora");
}

TEST(LoraReview, TokensAreCheckedBeforeTheStoreIsAsked) {
  FakeClockStore s;
  const std::string token = s.put("/packages/a.qorlora");
  // The four are 63 digits, 65 digits, 64 characters starting with a letter that is not
  // hexadecimal, and nothing at all. Their message differs from the expiry one, which shows that
  // the form is checked first.
  for (const std::string& bad : {token.substr(1), token + "0", "g" + token.substr(1), std::string()}) {
    EXPECT_EQ(text_of(s.store.take_lora_package_review(bad)), "Choose the AI LoRA Package again.") << bad;
  }
  // Well formed in capitals, but tokens are compared as bytes.
  EXPECT_EQ(text_of(s.store.take_lora_package_review(test::ascii_uppercase(token))), kExpired);
}

}  // namespace
}  // namespace qor::test
