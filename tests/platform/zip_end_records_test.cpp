// Opening checks the end records and the central directory's shape before libzip reads it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/fd.hpp"
#include "platform/zip/zip_reader.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_forge.hpp"

namespace qor::platform {
namespace {

using test::ForgeEnd;
using test::ForgeEntry;
using test::TempDir;

using Parts = test::ForgedParts;

// Forged once and shared by the tests as a constant; archive() changes end records, not these
// parts. With one-byte names each central record is 46 + 1 = 47 bytes, so the directory has 141,
// and the offsets in the cases below build on that.
const Parts& three() {
  static const Parts p =
      test::forge_parts({{.name = "a", .data = "1"}, {.name = "b", .data = "22"}, {.name = "c", .data = "333"}});
  return p;
}

// The archive whose end records are the true ones after `change`.
std::string archive(const Parts& p, const std::function<void(ForgeEnd&)>& change = {}) {
  // The wrapper is needed because calling an empty std::function throws, and the default for
  // change is an empty one.
  return test::forge_archive(p, [&](ForgeEnd& end) {
    if (change) change(end);
  });
}

// The descriptor closes on return while the archive is handed to the caller, so callers use the
// archive without the descriptor it was opened from.
Result<ZipArchive> open_bytes(const TempDir& dir, const std::string& bytes, std::uint64_t limit,
                              ZipRefusal& refusal) {
  UniqueFd fd(::open(dir.write("x.zip", bytes).c_str(), O_RDONLY | O_CLOEXEC));
  return ZipArchive::open(fd.get(), ZipLimits{limit}, refusal);
}

Result<ZipArchive> open_bytes(const TempDir& dir, const std::string& bytes, std::uint64_t limit) {
  ZipRefusal refusal;
  return open_bytes(dir, bytes, limit, refusal);
}

// The limit is inclusive: three entries open under a limit of 3 and are refused under 2, whichever
// record holds the count. A refusal also gives the count in ZipRefusal, so a caller need not take
// it out of the message.
TEST(ZipEndRecords, ArchivesCountingMoreEntriesThanAllowedAreRefused) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string bytes;
    std::uint64_t limit;
    std::uint64_t entries;  // 0: opens
  };
  const Case cases[] = {
      {"classic record, at the limit", archive(three()), 3, 0},
      {"classic record, over it", archive(three()), 2, 3},
      {"Zip64 record, at the limit", archive(three(), [](auto& e) { e.zip64 = true; }), 3, 0},
      {"Zip64 record, over it", archive(three(), [](auto& e) { e.zip64 = true; }), 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZipRefusal refusal;
    auto a = open_bytes(dir, c.bytes, c.limit, refusal);
    if (c.entries == 0) {
      ASSERT_TRUE(a) << a.error().message;
      EXPECT_EQ(a->entry_count(), 3u);
      continue;
    }
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind<ZipErrorKind>(), ZipErrorKind::too_many_entries);
    EXPECT_EQ(refusal.entries, c.entries);
    EXPECT_EQ(a.error().message, "zip archive holds " + std::to_string(c.entries) +
                                     " entries, more than the limit of " + std::to_string(c.limit));
  }
}

// Extra fields of a record: count of them, each with data of size bytes.
std::string extra_fields(int count, std::uint16_t size) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    // A field is a two-byte id, a two-byte length with the low byte first, and the data, so it
    // takes 4 + size bytes. One field of 65531 bytes thus makes 65535, the most that a record's
    // 16-bit extra length can express.
    out += std::string("\x99\x99", 2);
    out.push_back(static_cast<char>(size & 0xff));
    out.push_back(static_cast<char>(size >> 8));
    out += std::string(size, '\0');
  }
  return out;
}

TEST(ZipEndRecords, WhatTheRecordsHoldBesidesTheirFixedPartsIsBoundedByTheReadersLimits) {
  TempDir dir;
  const std::string inconsistent = "Zip archive inconsistent: ";
  // Two entries with names of 10 bytes each, and the extra fields and comments of their records.
  const auto two = [](std::string extra_a = {}, std::string comment_a = {}, std::string extra_b = {},
                      std::string comment_b = {}) {
    ForgeEntry a{.name = "payload/a1", .data = "1"};
    ForgeEntry b{.name = "payload/b2", .data = "2"};
    a.central_extra = std::move(extra_a), a.central_comment = std::move(comment_a);
    b.central_extra = std::move(extra_b), b.central_comment = std::move(comment_b);
    return archive(test::forge_parts({a, b}));
  };
  // The values bound the entries, the total of name bytes and the average name length. Two names
  // of 10 bytes make 20, which the second value just allows here and misses by one in the next;
  // the average of 1024 is too generous to matter.
  const ZipLimits names_of_20{2, 20, 1024};
  const ZipLimits names_of_19{2, 19, 1024};
  const ZipLimits names_of_100{2, 100, 1024};
  // Extra fields and comments: 2 x 64 on average and room for one record's largest two parts.
  const std::uint64_t other = 2 * kZipExtraAllowance + 2 * 65535;
  struct Case {
    const char* what;
    std::string bytes;
    ZipLimits limits;
    std::string message;  // empty: opens
  };
  // The sums meet the bounds exactly. With 64 bytes allowed per entry, other is 128 + 131070 =
  // 131198. The largest extra field and comment of one record make 131070 and pass; a second
  // record adding 128 bytes of extra fields and a comment of 1 makes 131199, one too many. In the
  // last case 40 + 31 = 71 fields break the bound on their number, though they take just 284
  // bytes.
  const Case cases[] = {
      {"names at their limit", two(), names_of_20, ""},
      {"names one byte over it", two(), names_of_19,
       inconsistent + "the names of 2 entries take 20 bytes, more than the 19 they may"},
      {"names over their average but for one name's room", two(), ZipLimits{2, 1000, 1}, ""},
      {"three extra fields a record and a comment", two(extra_fields(3, 8), "hi", extra_fields(3, 8)), names_of_20, ""},
      {"one record with an odd comment and extra fields of the largest size",
       two(extra_fields(1, 65531), std::string(65535, 'c')), names_of_20, ""},
      {"extra fields and comments past that",
       two(extra_fields(1, 65531), std::string(65535, 'c'), extra_fields(1, 124), "c"), names_of_100,
       inconsistent + "the extra fields and comments of 2 entries take " + std::to_string(other + 1) +
           " bytes, more than the " + std::to_string(other) + " they may"},
      {"more extra fields than records carry",
       two(extra_fields(40, 0), {}, extra_fields(31, 0)), names_of_100,
       inconsistent + "2 entries carry 71 extra fields, more than the 70 they may"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UniqueFd fd(::open(dir.write("x.zip", c.bytes).c_str(), O_RDONLY | O_CLOEXEC));
    auto a = ZipArchive::open(fd.get(), c.limits);
    if (c.message.empty()) {
      EXPECT_TRUE(a) << a.error().message;
    } else {
      ASSERT_FALSE(a);
      // Passing these bounds counts as an invalid archive, not as too_many_entries, since the
      // number of entries is within its limit.
      EXPECT_EQ(a.error().kind<ZipErrorKind>(), ZipErrorKind::invalid);
      EXPECT_EQ(a.error().message, c.message);
    }
  }
}

TEST(ZipEndRecords, AHugeCountIsRefusedWithoutReadingTheDirectory) {
  // Four million records' worth of directory that was never written (a hole), then the Zip64
  // end records that count them.
  TempDir dir;
  // The directory would be 4,000,006 x 47 = 188,000,282 bytes. Writing the end records at that
  // offset of an empty file leaves the space before them as a hole that reads as zeros.
  const std::uint64_t count = 4'000'006, size = count * 47;
  const std::string end = test::forge_end({.entries = count, .size = size, .offset = 0, .zip64 = true}, size);
  auto path = dir / "huge.zip";
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::pwrite(fd.get(), end.data(), end.size(), static_cast<off_t>(size)), static_cast<ssize_t>(end.size()));
  ZipRefusal refusal;
  auto a = ZipArchive::open(fd.get(), ZipLimits{100'003}, refusal);
  ASSERT_FALSE(a);
  // The kind shows what was looked at first: zeros hold no record signature, so a reader that went
  // through the directory before comparing the count would report an inconsistent archive.
  EXPECT_EQ(a.error().kind<ZipErrorKind>(), ZipErrorKind::too_many_entries);
  EXPECT_EQ(refusal.entries, count);
}

TEST(ZipEndRecords, HostileEndRecordsAreRefusedWithClearErrors) {
  const Parts& p = three();
  const std::uint64_t record = p.directory.size() / 3;  // each of the three is 47 bytes
  // One true record of 47 bytes followed by 200,000 bytes of filler, which gives the 200047 in the
  // message.
  Parts padded = test::forge_parts({{.name = "a", .data = "1"}});
  padded.directory += std::string(200'000, 'x');
  const std::string inconsistent = "Zip archive inconsistent: ";
  const std::string multi_disk = "Multi-disk zip archives not supported";
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  };
  // Two sizes are chosen to the byte. At 2 x 47 - 1 = 93 the second record's 46 fixed bytes just
  // fit and its one-byte name does not, so it runs past the end. At 47 + 20 = 67 not even the
  // fixed part fits, so it is cut short. The other cases change one thing in otherwise true end
  // records, so that the message can be tied to that change.
  const Case cases[] = {
      {"not a zip at all", std::string(500, 'z'), "Not a zip archive"},
      {"fewer entries counted than the directory holds", archive(p, [](auto& e) { e.entries = 1; }),
       inconsistent + "the central directory holds 3 records, not the 1 its end record counts"},
      {"more entries counted than the directory holds", archive(p, [](auto& e) { e.entries = 4; }),
       inconsistent + "the central directory holds 3 records, not the 4 its end record counts"},
      {"a directory larger than its count needs", archive(padded),
       inconsistent + "a central directory of 200047 bytes is larger than 1 entries need"},
      {"a record running past the directory's end",
       archive(p, [&](auto& e) { e.size = 2 * record - 1; }),
       inconsistent + "central directory record 2 runs past the end of the directory"},
      {"a directory ending inside a record", archive(p, [&](auto& e) { e.size = record + 20; }),
       inconsistent + "central directory record 2 is cut short"},
      {"a directory offset pointing at no record", archive(p, [](auto& e) { e.offset = 5; }),
       inconsistent + "no central directory at offset 5"},
      {"a directory offset beyond the file", archive(p, [](auto& e) { e.offset = 0x7fffffff; }),
       inconsistent + "the central directory runs into its end record"},
      {"another disk", archive(p, [](auto& e) { e.disk = 1; }), multi_disk},
      {"entries on other disks", archive(p, [](auto& e) { e.entries_on_disk = 2; }), multi_disk},
      {"a comment longer than what follows", archive(p, [](auto& e) { e.comment_length = 100; }),
       inconsistent + "the archive comment runs past the end of the file"},
      {"a Zip64 locator pointing past the file",
       archive(p, [](auto& e) { e.zip64 = true, e.zip64_at = 1ull << 40; }),
       inconsistent + "the Zip64 end locator points outside the archive"},
      {"a Zip64 locator pointing at no Zip64 record",
       archive(p, [](auto& e) { e.zip64 = true, e.zip64_at = 0; }),
       inconsistent + "no Zip64 end record where its locator points"},
      {"a Zip64 record over several disks", archive(p, [](auto& e) { e.zip64 = true, e.total_disks = 2; }),
       multi_disk},
      {"a Zip64 record on another disk", archive(p, [](auto& e) { e.zip64 = true, e.directory_disk = 1; }),
       multi_disk},
      {"Zip64 and classic counts that disagree",
       archive(p, [](auto& e) { e.zip64 = true, e.classic_entries = 2; }),
       inconsistent + "the end record and the Zip64 end record disagree"},
      {"a Zip64 directory running into its Zip64 record",
       archive(p, [](auto& e) { e.zip64 = true, e.size += 10; }),
       inconsistent + "the central directory runs into its Zip64 end record"},
      {"two end records that both lead to the directory",
       archive(p, [&](auto& e) {
         // The first record's comment is a second, equally valid end record.
         ForgeEnd second{.entries = 3, .size = p.directory.size(), .offset = p.body.size()};
         // Both records count three entries and give the directory's true size and offset, so
         // nothing in them says which to believe; such an archive could be read in two ways and is
         // refused.
         e.comment = test::forge_end(second, 0);
       }),
       inconsistent + "more than one end record leads to a central directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // A limit of 1000 is far above the counts in the cases, so the refusals come from the shape of
    // the records and not from the entry limit.
    auto a = open_bytes(dir, c.bytes, 1000);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind<ZipErrorKind>(), ZipErrorKind::invalid);
    EXPECT_EQ(a.error().message, c.message);
  }
}

TEST(ZipEndRecords, ArchivesThatOnlyLookOddStillOpen) {
  // A zip stored as the last entry puts its own end record among the last bytes, where it is
  // a candidate too; its directory offset leads to no record of the outer archive.
  const std::string inner = test::forge_zip({{.name = "x", .data = "inner"}});
  // The inner archive comes last so that its end record lies close to the outer one, within reach
  // of the search from the file's end. The outer archive must win, with 2 entries and not 1.
  const std::string nested = test::forge_zip({{.name = "a", .data = "1"}, {.name = "inner.zip", .data = inner}});
  // Old writers stored the count of large archives modulo 65,536 and no Zip64 records; libzip
  // reads on to the directory's end, and so may we.
  std::vector<ForgeEntry> many(65'537);
  for (std::size_t i = 0; i < many.size(); ++i) many[i].name = "f" + std::to_string(i);
  const Parts wrapped = test::forge_parts(many);
  struct Case {
    const char* what;
    std::string bytes;
    std::uint64_t entries;
  };
  // In the last case 65,537 modulo 65,536 leaves 1, which is what the classic record is made to
  // say, with zip64 off so that no other record corrects it. The reader must still report all
  // 65,537.
  const Case cases[] = {
      {"a nested zip at the end", nested, 2},
      {"an archive comment", archive(three(), [](auto& e) { e.comment = "made by hand"; }), 3},
      {"trailing bytes after the end record", archive(three()) + "trailing", 3},
      {"a count modulo 65,536", archive(wrapped, [](auto& e) { e.zip64 = false, e.entries = 1; }), 65'537},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto a = open_bytes(dir, c.bytes, 100'000);
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->entry_count(), c.entries);
  }
  // Where the limit leaves no room for the entries such a count hides, the directory is simply
  // larger than the count allows.
  TempDir dir;
  // The limit is one below the 65,537 records present, which turns the same bytes that opened
  // above into a refusal.
  auto a = open_bytes(dir, archive(wrapped, [](auto& e) { e.zip64 = false, e.entries = 1; }), 65'536);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message, "Zip archive inconsistent: a central directory of " +
                                   std::to_string(wrapped.directory.size()) + " bytes is larger than 1 entries need");
}

}  // namespace
}  // namespace qor::platform
