/*
 * Forges small baseline bundles from fixture packages and checks how they are opened, extracted
 * and staged as one folder of hard links per runtime, and how strictly the index is read. A bundle
 * goes from make_package through baseline_bundle_entries and forge_zip to a file;
 * extract_baseline_objects turns its descriptor into an ExtractedBaseline, which is then moved
 * into stage_baseline_runtimes. The refusal tests damage a good entry list or index and compare
 * the error text, so the wording and the order of the checks are pinned too. A refused bundle must
 * leave the staging folder empty.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "core/sha256.hpp"
#include "formats/baseline/baseline_bundle.hpp"
#include "formats/baseline/baseline_index.hpp"
#include "formats/baseline/baseline_names.hpp"
#include "formats/package_fixture.hpp"
#include "support/error_text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qor::formats;
using qor::test::ForgeEntry;
using qor::test::forge_zip;
using qor::test::PackageFixture;

// The id goes into python.exe and into a file named after it, so two runtimes differ there, while
// an equal `shared` text gives both the same licence bytes and therefore one common object.
PackageFixture runtime(const std::string& id, const std::string& shared) {
  auto p = qor::test::make_package({{"payload/LICENSE.txt", shared},
                                    {"payload/python/python.exe", "#!" + id},
                                    {"payload/" + id + ".txt", id}});
  p.signed_manifest.manifest.runtime_id = id;
  // The id was set after the package was built, so the manifest has to be signed again, with the
  // key the fixture already holds.
  p.signed_manifest = qor::test::sign_manifest(p.signed_manifest.manifest, p.signed_manifest.key);
  return p;
}

// The bundle opened as the manager opens it, then extracted through that descriptor.
qor::Result<ExtractedBaseline> extract(const fs::path& bundle, const std::vector<TrustedPublisher>& trusted,
                                  const fs::path& staging) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  qor::platform::UniqueFd fd(::open(bundle.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return qor::fail(std::string("cannot open the bundle: ") + std::strerror(errno));
  return extract_baseline_objects(std::move(fd), trusted, staging);
}

class Baseline : public ::testing::Test {
 protected:
  qor::test::TempDir dir;
  fs::path staging = dir / "staging";
  PackageFixture a = runtime("rt-a", "shared licence");
  PackageFixture b = runtime("rt-b", "shared licence");
  void SetUp() override { fs::create_directory(staging); }
  // Each call writes the same file name, and only the text outlives it: the extraction result is
  // destroyed on return. A success would read "ok".
  std::string error_of(const std::vector<ForgeEntry>& entries) {
    auto path = dir.write("b.qorbaseline", forge_zip(entries));
    auto r = extract(path, a.trusted(), staging);
    return qor::test::text_of(r);
  }
};

TEST_F(Baseline, SharedObjectsAreExtractedOnceAndLinkedPerRuntime) {
  auto path = dir.write("b.qorbaseline", forge_zip(qor::test::baseline_bundle_entries({&a, &b})));
  auto extracted = extract(path, a.trusted(), staging);
  ASSERT_TRUE(extracted) << extracted.error().message;
  ASSERT_EQ(extracted->authenticated_receipts.size(), 2u);
  // The whole ExtractedBaseline is handed over here, so anything needed from `extracted` later
  // must be copied out before this line.
  auto staged = stage_baseline_runtimes(std::move(extracted).value());
  ASSERT_TRUE(staged) << staged.error().message;
  ASSERT_EQ(staged->size(), 2u);
  for (const auto& rt : *staged) {
    // Searching backwards from position 0 can match only at 0, so a result of 0 means "starts
    // with".
    EXPECT_EQ(rt.runtime_directory.path().filename().string().rfind("baseline-runtime-", 0), 0u);
    // Hashing through the runtime's own path shows that each link leads to the object its manifest
    // names.
    for (const auto& f : rt.authenticated.manifest.files)
      EXPECT_EQ(qor::sha256_file(rt.runtime_directory.path() / f.path)->hex(), f.sha256);
  }
  // The shared licence: one object, two runtime links (the extraction folder is gone already).
  struct stat st {};
  ASSERT_EQ(::stat(((*staged)[0].runtime_directory.path() / "payload/LICENSE.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);
  std::size_t left = 0;
  // A leftover extraction folder would fail either the prefix check or the count of two.
  for (const auto& e : fs::directory_iterator(staging)) {
    EXPECT_EQ(e.path().filename().string().rfind("baseline-runtime-", 0), 0u);
    ++left;
  }
  EXPECT_EQ(left, 2u);
}

TEST_F(Baseline, ExtractedObjectIsSharedBeforeRelease) {
  auto path = dir.write("b.qorbaseline", forge_zip(qor::test::baseline_bundle_entries({&a, &b})));
  auto extracted = extract(path, a.trusted(), staging);
  ASSERT_TRUE(extracted);
  extracted->extraction_directory.keep();  // look at the object while the folder still holds it
  // The object's path follows from the hash of its bytes, so it can be worked out here. This has
  // to happen before the move below.
  fs::path object = extracted->extraction_directory.path() /
                    baseline_object_path(qor::digest_to_hex(qor::sha256_bytes(std::string("shared licence"))), true);
  auto staged = stage_baseline_runtimes(std::move(extracted).value());
  ASSERT_TRUE(staged);
  struct stat st {};
  ASSERT_EQ(::stat(object.c_str(), &st), 0);
  // One name in the kept extraction folder plus one link in each of two runtimes makes 3; copies
  // would have left the count at 1.
  EXPECT_EQ(st.st_nlink, 3u);
}

TEST_F(Baseline, FailedStagingRemovesEveryFolderItMadeAndTheExtraction) {
  auto path = dir.write("b.qorbaseline", forge_zip(qor::test::baseline_bundle_entries({&a, &b})));
  auto extracted = extract(path, a.trusted(), staging);
  ASSERT_TRUE(extracted) << extracted.error().message;
  // The second runtime's own object vanishes: the first runtime is staged, the second cannot be.
  const fs::path object = extracted->extraction_directory.path() /
                          baseline_object_path(qor::digest_to_hex(qor::sha256_bytes(std::string("rt-b"))), true);
  // fs::remove returns false when there was nothing to remove, so this also proves that the
  // computed path names a real object.
  ASSERT_TRUE(fs::remove(object));
  auto staged = stage_baseline_runtimes(std::move(extracted).value());
  ASSERT_FALSE(staged);
  const std::string text = staged.error().message;
  // The end of the folder's name is not known to the test, so the message is checked in two pieces
  // around it, and the system's reason after the last colon is left open.
  const std::string lead = "could not create same-volume baseline runtime link " + staging.string() + "/baseline-runtime-";
  EXPECT_EQ(text.rfind(lead, 0), 0u) << text;
  EXPECT_NE(text.find("/payload/rt-b.txt from " + object.string() + ": "), std::string::npos) << text;
  // Staging is all or nothing: the first runtime's folder goes as well, although its own objects
  // were all present.
  EXPECT_TRUE(fs::is_empty(staging));
}

TEST_F(Baseline, AnOpenedBundleIsExtractedFromItsDescriptorWhateverItsNameNowHolds) {
  auto path = dir.write("b.qorbaseline", forge_zip(qor::test::baseline_bundle_entries({&a, &b})));
  qor::platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  char first[4];
  // The read leaves the file offset at 4, so an extraction that started from the current offset
  // would begin inside the archive.
  ASSERT_EQ(::read(fd.get(), first, sizeof first), 4);  // the caller has read from it already
  // Another bundle now has the name.
  fs::rename(dir.write("other.qorbaseline", forge_zip(qor::test::baseline_bundle_entries({&a}))), path);
  auto extracted = extract_baseline_objects(std::move(fd), a.trusted(), staging);
  ASSERT_TRUE(extracted) << extracted.error().message;
  // The bundle that took over the name holds only rt-a, so two receipts with rt-b second can only
  // have come from the open descriptor.
  ASSERT_EQ(extracted->authenticated_receipts.size(), 2u);
  EXPECT_EQ(extracted->authenticated_receipts[1].manifest.runtime_id, "rt-b");
}

TEST_F(Baseline, RefusesAFaultyBundleWithTheFirstRuleItBreaks) {
  auto good = qor::test::baseline_bundle_entries({&a, &b});
  // Works on a copy of `good`, so no case sees the damage done by an earlier one.
  auto change = [&](const std::function<void(std::vector<ForgeEntry>&)>& f) {
    auto e = good;
    f(e);
    return error_of(e);
  };
  // Entry 0 is the index. It is decoded, changed and encoded again, so it stays canonical and the
  // refusal comes from the changed field, not from the form of the text.
  auto index_with = [&](std::function<void(BaselineIndex&)> f) {
    return change([&](auto& e) {
      auto idx = *read_baseline_index(e[0].data);
      f(idx);
      e[0].data = encode_baseline_index(idx);
    });
  };
  EXPECT_EQ(change([](auto& e) { e.push_back({.name = "payload/extra", .data = "x"}); }),
            "baseline inventory mismatch: 0 missing, 1 extra");
  EXPECT_EQ(change([](auto& e) { e.push_back({.name = "qorruntime/manifest.json", .data = "x"}); }),
            "baseline inventory mismatch: 0 missing, 1 extra");
  EXPECT_EQ(change([](auto& e) { e.erase(e.begin()); }), "baseline index is missing");
  // Both names are also extras, but the clash is reported ahead of the inventory mismatch, and it
  // names the second of the pair.
  EXPECT_EQ(change([](auto& e) { e.push_back({.name = "payload/A", .data = ""}); e.push_back({.name = "payload/a", .data = ""}); }),
            "duplicate case-insensitive baseline path: payload/a");
  EXPECT_EQ(index_with([](auto& i) { std::swap(i.receipts[0], i.receipts[1]); }),
            "baseline receipts are not strictly ordered and unique");
  // 'A' is still a hexadecimal digit, so only the letter case is wrong.
  EXPECT_EQ(index_with([](auto& i) { i.receipts[1].manifest_sha256[0] = 'A'; }),
            "baseline manifest identity is not lowercase SHA-256");
  EXPECT_EQ(index_with([](auto& i) { i.receipts[0].runtime_version = "9.9.9"; }),
            "baseline index does not match its authenticated runtime receipt");
  EXPECT_EQ(change([](auto& e) { e[1].data.back() = ' '; }).rfind("invalid runtime manifest JSON: ", 0), 0u);
  // A lost object gets this text of its own, not the "1 missing" form of the inventory mismatch.
  EXPECT_EQ(change([](auto& e) { e.pop_back(); }).rfind("baseline content object is missing: objects/", 0), 0u);
  // The added byte changes both size and hash; the size is what gets reported. The next case flips
  // one bit and keeps the length, so only the hash can show it.
  EXPECT_EQ(change([](auto& e) { e.back().data += "!"; }).rfind("baseline object size mismatch: objects/", 0), 0u);
  EXPECT_EQ(change([](auto& e) { e.back().data[0] ^= 1; }).rfind("baseline object hash mismatch: objects/", 0), 0u);
  EXPECT_TRUE(fs::is_empty(staging));
}

TEST_F(Baseline, ABundleOverItsEntryLimitIsRefusedWithItsOwnText) {
  std::vector<ForgeEntry> many(kMaxBaselineEntries + 1);
  // The names all differ, so the duplicate rule cannot be what refuses the bundle.
  for (std::size_t i = 0; i < many.size(); ++i) many[i].name = "payload/" + std::to_string(i);
  EXPECT_EQ(error_of(many), "baseline contains too many entries: 100050");
  // Now exactly at the limit: the count passes and the next rule answers, so the limit itself is
  // allowed.
  many.pop_back();
  EXPECT_EQ(error_of(many), "baseline index is missing");
  EXPECT_TRUE(fs::is_empty(staging));
}

TEST(BaselineIndex, IsReadOnlyInItsCanonicalFormAndByItsRules) {
  const std::string id(64, 'a');
  BaselineIndex idx{"qorruntime-baseline", 1, {{"a", "1", id}}};
  std::string g = encode_baseline_index(idx);
  // Written out as a literal, so a change of member order or spacing in the encoder cannot pass
  // unnoticed.
  EXPECT_EQ(g, R"({"format":"qorruntime-baseline","formatVersion":1,"receipts":[{"runtimeId":"a","runtimeVersion":"1","manifestSha256":")" + id + R"("}]})");
  EXPECT_TRUE(read_baseline_index(g));
  auto err = [](const std::string& s) { return qor::test::text_of(read_baseline_index(s)); };
  // A trailing newline is valid JSON, so this is refused for not being the encoder's exact bytes
  // and not by the parser.
  EXPECT_EQ(err(g + "\n"), "baseline index is not canonical compact JSON");
  EXPECT_EQ(err("\xEF\xBB\xBF" + g).rfind("invalid baseline index JSON: ", 0), 0u);
  std::string escaped = g;
  escaped.replace(escaped.find("\"a\""), 3, "\"\\u0061\"");
  EXPECT_EQ(err(escaped), "baseline index is not canonical compact JSON");
  std::string extra = g;
  extra.insert(extra.size() - 1, ",\"x\":1");
  EXPECT_EQ(err(extra).rfind("invalid baseline index JSON: unknown field `x`", 0), 0u);
  // A null message marks a case that must be accepted. The 17 receipts are also identical, yet the
  // count is reported first. The pair 1.0.9, 1.0.10 rises as numbers but falls as text, and is
  // refused. The last two cases differ only in the second digest: a repeated digest is refused
  // even under rising ids, and a version falling from 1 to 0 is fine once the ids differ.
  const struct {
    std::function<void(BaselineIndex&)> change;
    const char* message;
  } cases[] = {
      {[](auto& i) { i.format_version = 2; }, "baseline format or version is unsupported"},
      {[](auto& i) { i.format += " "; }, "baseline format or version is unsupported"},
      {[](auto& i) { i.receipts.clear(); }, "baseline receipt count must be between 1 and 16"},
      {[&](auto& i) { i.receipts.assign(17, {"a", "1", id}); }, "baseline receipt count must be between 1 and 16"},
      {[](auto& i) { i.receipts[0].manifest_sha256.pop_back(); }, "baseline manifest identity is not lowercase SHA-256"},
      {[&](auto& i) { i.receipts = {{"rt", "1.0.9", id}, {"rt", "1.0.10", std::string(64, 'b')}}; },
       "baseline receipts are not strictly ordered and unique"},
      {[&](auto& i) { i.receipts = {{"a", "1", id}, {"b", "0", id}}; }, "baseline receipts are not strictly ordered and unique"},
      {[&](auto& i) { i.receipts = {{"a", "1", id}, {"b", "0", std::string(64, 'b')}}; }, nullptr},
  };
  for (const auto& c : cases) {
    BaselineIndex changed = idx;
    c.change(changed);
    // The encoder must write even a broken index as it stands, or the reader's rules could not be
    // reached.
    std::string e = err(encode_baseline_index(changed));
    EXPECT_EQ(e, c.message ? c.message : "ok");
  }
  // 1.0 equals 1 in value but is refused by its type, before the empty receipt list is looked at.
  EXPECT_EQ(err(R"({"format":"qorruntime-baseline","formatVersion":1.0,"receipts":[]})").rfind("invalid baseline index JSON: invalid type: floating point `1.0`, expected u32", 0), 0u);
}

}  // namespace
