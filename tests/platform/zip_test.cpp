/*
 * Writes archives with ZipWriter and reads them back through ZipArchive, then opens forged
 * archives whose headers, sizes, checksums or names are wrong or unusual. Forged entries go
 * through open_forged, which keeps the temporary folder, the descriptor and the opened archive
 * together, and drain then reads one entry to its end, keeping both the bytes and the error. Many
 * tests rest on that pair, since a failing entry may hand out good bytes before it fails. Written
 * archives must be finished before they are opened. The tests share no state, as they work in
 * temporary folders of their own.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/zip/zip_reader.hpp"
#include "platform/zip/zip_writer.hpp"
#include "support/forked_child.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_forge.hpp"

namespace qor::platform {
namespace {

using test::ForgeEntry;
using test::TempDir;

// An entry limit no archive here comes near.
constexpr std::uint64_t kLimit = 1'000'000;

// A descriptor closed at the end of the test.
struct Fd {
  int fd;
  // The mode matters when flags include O_CREAT and is ignored otherwise. A failed open is not
  // reported here: fd stays -1, the destructor skips it, and the next call that uses it fails.
  // Don't copy an Fd, because both copies would close the same number.
  explicit Fd(const std::filesystem::path& p, int flags = O_RDONLY) : fd(::open(p.c_str(), flags | O_CLOEXEC, 0644)) {}
  ~Fd() { if (fd >= 0) ::close(fd); }
};

// Members are destroyed from the last to the first, so the archive goes before its descriptor and
// the descriptor before the folder. The last two start empty because the file has to be written
// before it can be opened.
struct Opened {
  TempDir dir;
  std::unique_ptr<Fd> fd;
  std::optional<ZipArchive> archive;
};

// Forges the entries into a file and opens it.
std::unique_ptr<Opened> open_forged(const std::vector<ForgeEntry>& entries) {
  auto o = std::make_unique<Opened>();
  o->fd = std::make_unique<Fd>(o->dir.write("a.zip", test::forge_zip(entries)));
  auto a = ZipArchive::open(o->fd->fd, kLimit);
  // A failure is recorded but does not stop the test, and the archive stays empty; that is why
  // callers assert o->archive before they use it.
  EXPECT_TRUE(a) << (a ? "" : a.error().message);
  if (a) o->archive.emplace(std::move(*a));
  return o;
}

// Everything an entry yields, in reads of `chunk` bytes, and how it ended.
struct Drained {
  // Both can be set: bytes then holds what was read before the failure.
  std::string bytes;
  std::optional<Error> error;
};

// Reading goes on until a read gives 0, not until the declared size is reached, because a wrong
// checksum or a wrong length may show up in the read after the last good bytes. An entry that
// can't be opened gives an error and no bytes.
Drained drain(const ZipArchive& archive, std::uint64_t index, std::size_t chunk = 4096) {
  Drained d;
  auto reader = archive.open_entry(index);
  if (!reader) {
    d.error = reader.error();
    return d;
  }
  std::string buf(chunk, '\0');
  for (;;) {
    auto got = reader->read(buf.data(), buf.size());
    if (!got) {
      d.error = got.error();
      return d;
    }
    if (*got == 0) return d;
    d.bytes.append(buf.data(), *got);
  }
}

// The bytes are the same on each run and repeat after 1792, so a block that is lost or out of
// place shows in a comparison, while deflate still finds enough repetition to shrink them. For
// example, byte 1 is 131, and byte 7 is 917 + 1 = 918, cut to 150.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// Raw deflate of data that stops after a sync flush, without an end of stream.
std::string deflate_unfinished(std::string_view data) {
  // Negative window bits select raw deflate without a zlib header, the form zip entries hold. The
  // 64 bytes beyond deflateBound leave room for the flush marker, so one call takes all the input.
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // The sync flush makes all of the data decodable but marks no block as final. Z_FINISH would end
  // the stream properly and defeat the purpose.
  deflate(&z, Z_SYNC_FLUSH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// ---- writing and reading back ----

TEST(ZipLayer, WrittenEntriesReadBackWithTheirAttributes) {
  TempDir dir;
  const std::string big = pattern(300'000);
  auto src = dir.write("source.bin", big);
  // Zip's basic time field counts in steps of two seconds, so an even value can come back exactly.
  const std::int64_t t = 1'700'000'000;
  {
    auto w = ZipWriter::create_new(dir / "out.zip");
    ASSERT_TRUE(w) << w.error().message;
    ASSERT_TRUE(w->add_bytes("small.txt", "hello", {ZipMethod::stored, t, 0600}));
    ASSERT_TRUE(w->add_bytes("packed.txt", std::string(5000, 'x'), {ZipMethod::deflated, t, 0644}));
    ASSERT_TRUE(w->add_bytes("empty", "", {ZipMethod::deflated, t, 0644}));
    Fd in(src);
    ASSERT_TRUE(w->add_file("bin/tool", in.fd, {ZipMethod::deflated, t, 0755}));
    // The same descriptor was just read for bin/tool and is not rewound, yet this entry must hold
    // the full content too, so add_file can't depend on where an earlier read stopped.
    ASSERT_TRUE(w->add_file("bin/raw", in.fd, {ZipMethod::stored, t, 0644}));
    ASSERT_TRUE(w->add_bytes("caf\xc3\xa9.txt", "u", {ZipMethod::stored, t, 0644}));
    auto done = w->finish();
    ASSERT_TRUE(done) << done.error().message;
    // An archive can be finished once; a second call is an error and not a silent success.
    EXPECT_FALSE(w->finish());
  }

  Fd fd(dir / "out.zip");
  // An offset other than 0 makes a moved descriptor noticeable; it is compared again after all the
  // reading is done.
  ASSERT_EQ(::lseek(fd.fd, 7, SEEK_SET), 7);
  {
    auto a = ZipArchive::open(fd.fd, kLimit);
    ASSERT_TRUE(a) << a.error().message;
    ASSERT_EQ(a->entry_count(), 6u);
    struct Want {
      const char* name;
      std::string content;
      std::uint16_t method;
      std::uint32_t mode;
    };
    // The modes gain the regular-file bits: 0600 given to the writer is listed as 0100600.
    const Want want[] = {
        {"small.txt", "hello", kZipStored, 0100600},
        {"packed.txt", std::string(5000, 'x'), kZipDeflated, 0100644},
        {"empty", "", kZipDeflated, 0100644},
        {"bin/tool", big, kZipDeflated, 0100755},
        {"bin/raw", big, kZipStored, 0100644},
        {"caf\xc3\xa9.txt", "u", kZipStored, 0100644},
    };
    for (std::uint64_t i = 0; i < 6; ++i) {
      SCOPED_TRACE(want[i].name);
      auto e = a->entry(i);
      ASSERT_TRUE(e);
      EXPECT_EQ(e->name, want[i].name);
      EXPECT_EQ(e->raw_name, want[i].name);
      EXPECT_EQ(e->size, want[i].content.size());
      EXPECT_EQ(e->method, want[i].method);
      EXPECT_EQ(e->unix_mode(), want[i].mode);
      EXPECT_EQ(e->mtime, t);
      EXPECT_FALSE(e->encrypted);
      auto d = drain(*a, i, 1000);
      // What follows << is evaluated when the expectation fails, so the empty error is not
      // dereferenced on success.
      EXPECT_FALSE(d.error) << d.error->message;
      EXPECT_EQ(d.bytes, want[i].content);
    }
    EXPECT_LT(a->entry(3)->compressed_size, big.size());
    // Indexes run from 0 to 5, so 6 is the first one out of range.
    EXPECT_EQ(a->entry(6).error().kind<ZipErrorKind>(), ZipErrorKind::index);
  }
  // The caller's descriptor is neither moved nor closed.
  EXPECT_EQ(::lseek(fd.fd, 0, SEEK_CUR), 7);
}

TEST(ZipLayer, WritesAnEmptyArchiveAndRefusesWhatItCannotWrite) {
  TempDir dir;
  {
    auto w = ZipWriter::create_new(dir / "empty.zip");
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->finish());
  }
  Fd fd(dir / "empty.zip");
  auto a = ZipArchive::open(fd.fd, kLimit);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->entry_count(), 0u);

  EXPECT_FALSE(ZipWriter::create_new(dir / "empty.zip"));  // never replaces a file
  auto w = ZipWriter::create_new(dir / "other.zip");
  ASSERT_TRUE(w);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // A pipe has no size and can't be read at an offset, so the writer refuses it by its file type
  // before any content is read.
  auto r = w->add_file("p", pipe_fds[0], {});
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "zip entry source is not a regular file: p");
}

TEST(ZipLayer, AFailedAddLeavesTheArchiveAsItWas) {
  TempDir dir;
  auto src = dir.write("src", "content");
  int caller = ::open((dir / "out.zip").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(caller, 0);
  auto w = ZipWriter::create(caller);
  ::close(caller);  // the writer works on its own descriptor
  ASSERT_TRUE(w) << w.error().message;
  ASSERT_TRUE(w->add_bytes("a", "first", {}));
  // A name can be added once; the second attempt fails and must not replace the content "first",
  // which is read back below.
  auto again = w->add_bytes("a", "again", {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "cannot add zip entry a: File already exists");
  {
    // Opened for writing only, so the open succeeds and the first read fails with EBADF. That
    // places the failure in the middle of an add.
    Fd unreadable(src, O_WRONLY);
    auto r = w->add_file("b", unreadable.fd, {ZipMethod::deflated, 0, 0644});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "cannot read b: Bad file descriptor");
  }
  Fd in(src);
  // The name that just failed is used again. Had the failed add left an entry behind, this would
  // be refused as a duplicate like "a" above.
  ASSERT_TRUE(w->add_file("b", in.fd, {ZipMethod::deflated, 0, 0644}));
  ASSERT_TRUE(w->finish());

  Fd fd(dir / "out.zip");
  auto a = ZipArchive::open(fd.fd, kLimit);
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_EQ(a->entry_count(), 2u);
  EXPECT_EQ(a->entry(0)->name, "a");
  EXPECT_EQ(drain(*a, 0).bytes, "first");
  EXPECT_EQ(a->entry(1)->name, "b");
  EXPECT_EQ(drain(*a, 1).bytes, "content");
}

// A file whose CRC-32 was summed while it was read for another purpose is copied, not read again:
// the CRC is written as given, so a wrong one makes an entry the reader refuses.
TEST(ZipLayer, StoredFilesWithAKnownCrcAreCopiedAsGiven) {
  TempDir dir;
  const std::string content = pattern(300'000);
  // The file is four bytes longer than the content, so the size passed to add_stored_file has to
  // bound the copy; the tail must not reach the entry.
  Fd src(dir.write("src", content + "tail"));
  auto w = ZipWriter::create_new(dir / "out.zip");
  ASSERT_TRUE(w);
  // The checksum is carried from one piece to the next, starting at 0: the first 1000 bytes, then
  // the rest. The result must equal the one taken over the whole at once.
  const std::uint32_t crc = zip_crc32(zip_crc32(0, as_bytes(content.substr(0, 1000))), as_bytes(content.substr(1000)));
  EXPECT_EQ(crc, test::crc32_of(content));
  const ZipEntryOptions options{ZipMethod::deflated, 0, 0600};  // the method is ignored
  ASSERT_TRUE(w->add_stored_file("right", src.fd, content.size(), crc, options));
  // Flipping the lowest bit gives a checksum that is surely wrong. The writer takes it without
  // complaint, and the error appears when the entry is read.
  ASSERT_TRUE(w->add_stored_file("wrong", src.fd, content.size(), crc ^ 1, options));
  // The source has 300,004 bytes and 300,005 are asked for, so the copy ends one byte short. The
  // refused entry is not in the finished archive, which counts 2.
  auto shorter = w->add_stored_file("short", src.fd, content.size() + 5, crc, options);
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().message, "cannot read short: it ended before its size");
  ASSERT_TRUE(w->finish());

  Fd fd(dir / "out.zip");
  auto a = ZipArchive::open(fd.fd, kLimit);
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_EQ(a->entry_count(), 2u);
  EXPECT_EQ(a->entry(0)->method, kZipStored);
  EXPECT_EQ(a->entry(0)->unix_mode(), 0100600u);
  Drained right = drain(*a, 0);
  EXPECT_FALSE(right.error);
  EXPECT_EQ(right.bytes, content);
  Drained wrong = drain(*a, 1);
  ASSERT_TRUE(wrong.error);
  EXPECT_EQ(wrong.error->kind<ZipErrorKind>(), ZipErrorKind::crc);
}

// The classic end record has 16 bits for the count, too few for 70,000. Entries whose number
// divides by 7 hold "seven", which is why 69,993 = 7 x 9,999 is read back from near the end.
TEST(ZipLayer, WrittenArchivesOf65535EntriesOrMoreGetZip64EndRecords) {
  TempDir dir;
  {
    auto w = ZipWriter::create_new(dir / "many.zip");
    ASSERT_TRUE(w);
    for (int i = 0; i < 70'000; ++i) ASSERT_TRUE(w->add_bytes("f" + std::to_string(i), i % 7 ? "" : "seven", {}));
    ASSERT_TRUE(w->finish());
  }
  Fd fd(dir / "many.zip");
  // The limit equals the true count, so a count that came back too high by one would be refused.
  auto a = ZipArchive::open(fd.fd, 70'000);
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_EQ(a->entry_count(), 70'000u);
  EXPECT_EQ(a->entry(69'999)->name, "f69999");
  EXPECT_EQ(drain(*a, 69'993).bytes, "seven");
}

// The writer holds no descriptor per entry: each source is read while its entry is added.
TEST(ZipLayer, TwentyThousandEntriesAreWrittenAndReadWithin256Descriptors) {
  TempDir dir;
  // Sources go by i % 4 and methods by i % 2, so the empty file and the pattern are stored while
  // "alpha" and the run of z are deflated.
  const std::string contents[] = {"", "alpha", pattern(5000), std::string(70'000, 'z')};
  for (int k = 0; k < 4; ++k) dir.write("src" + std::to_string(k), contents[k]);
  // The lowered descriptor limit would stay in force for the tests that follow, so the work is
  // done in a child process. It reports the first failure as text, and "ok" stands for success.
  auto run = test::run_in_child([&]() -> std::string {
    const rlimit limit{256, 256};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "setrlimit failed";
    auto w = ZipWriter::create_new(dir / "many.zip");
    if (!w) return w.error().message;
    for (int i = 0; i < 20'000; ++i) {
      // Closed at the end of each round. If the writer kept a descriptor per entry, the limit of
      // 256 would be reached long before 20,000.
      Fd in(dir / ("src" + std::to_string(i % 4)));
      const ZipEntryOptions options{i % 2 ? ZipMethod::deflated : ZipMethod::stored, 0, 0644};
      if (auto added = w->add_file("e" + std::to_string(i), in.fd, options); !added) return added.error().message;
    }
    if (auto done = w->finish(); !done) return done.error().message;
    Fd fd(dir / "many.zip");
    auto a = ZipArchive::open(fd.fd, 20'000);
    if (!a) return a.error().message;
    if (a->entry_count() != 20'000) return "entries: " + std::to_string(a->entry_count());
    for (std::uint64_t i = 0; i < 20'000; ++i) {
      auto r = a->open_entry(i);
      if (!r) return r.error().message;
      auto bytes = r->read_all(1 << 20);
      if (!bytes) return bytes.error().message;
      if (r->entry().name != "e" + std::to_string(i) || *bytes != contents[i % 4]) {
        return "entry " + std::to_string(i) + " differs";
      }
    }
    return "ok";
  });
  ASSERT_TRUE(run.completed);
  EXPECT_EQ(run.output, "ok");
}

// ---- listing ----

TEST(ZipLayer, ModesFollowTheHostSystem) {
  struct Case {
    std::uint8_t host;
    std::uint32_t attributes;
    std::optional<std::uint32_t> mode;
  };
  // The host decides how the attributes are read. For host 3 the upper 16 bits are the Unix mode,
  // and 0 there means no mode is known. For host 0 the mode is made up from the DOS bits;
  // read-only gives 0100664 & 0555 = 0444, without the file type. Host 11 gets no mode although
  // its attributes look like a Unix one.
  const Case cases[] = {
      {3, 0120777u << 16, 0120777},  // symbolic link
      {3, 0010644u << 16, 0010644},  // FIFO
      {3, 0, std::nullopt},
      {0, 0x10, 040775},             // DOS folder
      {0, 0x20, 0100664},            // DOS archive bit: a plain file
      {0, 0x21, 0100664 & 0555},     // DOS read-only keeps the bits of 0o555 only
      {11, 0100644u << 16, std::nullopt},
  };
  std::vector<ForgeEntry> entries;
  for (const Case& c : cases) {
    ForgeEntry e{.name = "e" + std::to_string(entries.size()), .data = "x"};
    e.host = c.host;
    e.external_attributes = c.attributes;
    entries.push_back(e);
  }
  auto o = open_forged(entries);
  ASSERT_TRUE(o->archive);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto e = o->archive->entry(i);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->host_system, cases[i].host) << i;
    EXPECT_EQ(e->external_attributes, cases[i].attributes) << i;
    EXPECT_EQ(e->unix_mode(), cases[i].mode) << i;
  }
}

TEST(ZipLayer, NamesReachCallersAsStored) {
  // Nothing is merged, cleaned up or rejected at this level: duplicates, names that differ in
  // case, "..", absolute paths and backslashes are all listed, so judging them is up to the
  // caller.
  auto o = open_forged({
      {.name = "payload/a.txt", .data = "1"},
      {.name = "payload/a.txt", .data = "2"},  // exact duplicate: both listed
      {.name = "payload/A.TXT", .data = "3"},
      {.name = "../up", .data = "4"},
      {.name = "/abs", .data = "5"},
      {.name = "dir\\file", .data = "6"},
      {.name = std::string("a\0/../b", 7), .data = "7"},
      {.name = "\x80x", .data = "8"},                             // CP437 without the flag
      {.name = "\xc3\xa9", .data = "9", .flags = test::kForgeUtf8},  // UTF-8 with the flag
      {.name = "dir/", .data = ""},
  });
  ASSERT_TRUE(o->archive);
  ASSERT_EQ(o->archive->entry_count(), 10u);
  // The pairs are name and raw_name. They differ for byte 0x80, which is decoded from CP437 to the
  // UTF-8 bytes c3 87 in name and stays as it is in raw_name.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"payload/a.txt", "payload/a.txt"}, {"payload/a.txt", "payload/a.txt"},
      {"payload/A.TXT", "payload/A.TXT"}, {"../up", "../up"},
      {"/abs", "/abs"},                   {"dir\\file", "dir\\file"},
      {"a /../b", "a /../b"},             {"\xc3\x87x", "\x80x"},
      {"\xc3\xa9", "\xc3\xa9"},           {"dir/", "dir/"},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    auto e = o->archive->entry(i);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->name, want[i].first) << i;
    EXPECT_EQ(e->raw_name, want[i].second) << i;
  }
  // Two entries share this name, so the index alone says which content is meant.
  EXPECT_EQ(drain(*o->archive, 1).bytes, "2");
}

TEST(ZipLayer, ReadsSizesAndCountsBeyondThe32BitFields) {
  std::vector<ForgeEntry> entries;
  // 8,589,934,593 is 2^33 + 1, so a reader that kept just the low 32 bits would report a size of
  // 1.
  entries.push_back({.name = "huge", .data = "", .size = 8'589'934'593ull});
  entries.push_back({.name = "zero-compressed", .data = "", .size = 1'048'577});
  for (int i = 0; i < 70'000; ++i) entries.push_back({.name = "f" + std::to_string(i), .data = ""});
  auto o = open_forged(entries);
  ASSERT_TRUE(o->archive);
  EXPECT_EQ(o->archive->entry_count(), 70'002u);
  EXPECT_EQ(o->archive->entry(0)->size, 8'589'934'593ull);
  EXPECT_EQ(o->archive->entry(1)->compressed_size, 0u);
  EXPECT_EQ(o->archive->entry(1)->size, 1'048'577u);
  EXPECT_EQ(o->archive->entry(70'001)->name, "f69999");
  // The entry declares 1,048,577 bytes but has no data. Listing it works; the mismatch appears
  // once it is read.
  EXPECT_EQ(drain(*o->archive, 1).error->kind<ZipErrorKind>(), ZipErrorKind::truncated);
}

TEST(ZipLayer, DamagedArchivesAreRefusedOnOpen) {
  const std::string good = test::forge_zip({{.name = "a", .data = "hello"}});
  struct Case {
    const char* what;
    std::string bytes;
  };
  // The fourth case joins the first 20 bytes to the last 22, the length of an end record without a
  // comment. That record is intact, but the directory it points to is gone.
  const Case cases[] = {
      {"empty file", ""},
      {"not a zip", std::string(100, 'z')},
      {"cut end record", good.substr(0, good.size() - 5)},
      {"cut central directory", good.substr(0, 20) + good.substr(good.size() - 22)},
      {"bad UTF-8 under the UTF-8 flag",
       test::forge_zip({{.name = "\xff", .data = "", .flags = test::kForgeUtf8}})},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Fd fd(dir.write("x.zip", c.bytes));
    auto a = ZipArchive::open(fd.fd, kLimit);
    ASSERT_FALSE(a) << c.what;
    EXPECT_EQ(a.error().kind<ZipErrorKind>(), ZipErrorKind::invalid) << c.what;
    EXPECT_FALSE(a.error().message.empty());
  }
  // A descriptor that can't be read is an io error, which callers can tell from a file that was
  // read and found to be damaged.
  auto a = ZipArchive::open(-1, kLimit);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind<ZipErrorKind>(), ZipErrorKind::io);
}

// ---- reading ----

TEST(ZipLayer, UnsupportedMethodsAndEncryptionAreRefused) {
  auto o = open_forged({
      {.name = "bz", .data = "x", .method = 12},
      {.name = "lz", .data = "x", .method = 14},
      {.name = "enc", .data = "x", .flags = test::kForgeEncrypted},
      {.name = "enc-bz", .data = "x", .method = 12, .flags = test::kForgeEncrypted},
  });
  ASSERT_TRUE(o->archive);
  struct Want {
    ZipErrorKind kind;
    const char* message;
  };
  // The last entry has two faults, encryption and a method that isn't supported. Encryption is the
  // one reported.
  const Want want[] = {
      {ZipErrorKind::method, "unsupported compression method 12 (bzip2) in zip entry: bz"},
      {ZipErrorKind::method, "unsupported compression method 14 (lzma) in zip entry: lz"},
      {ZipErrorKind::encrypted, "encrypted zip entry is not supported: enc"},
      {ZipErrorKind::encrypted, "encrypted zip entry is not supported: enc-bz"},
  };
  for (std::size_t i = 0; i < std::size(want); ++i) {
    auto e = o->archive->entry(i);
    ASSERT_TRUE(e);  // listing still shows them
    auto r = o->archive->open_entry(i);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().kind<ZipErrorKind>(), want[i].kind);
    EXPECT_EQ(r.error().message, want[i].message);
  }
  EXPECT_TRUE(o->archive->entry(2)->encrypted);
}

TEST(ZipLayer, RefusesEntriesThatLieAboutTheirContent) {
  const std::string data = pattern(10'000);
  struct Case {
    const char* what;
    ForgeEntry entry;
    ZipErrorKind kind;
    std::size_t yielded;  // bytes handed out before the failure
  };
  // Marks the case where the amount isn't pinned down: how much comes out of 100 compressed bytes
  // depends on the inflater.
  constexpr std::size_t kAny = ~std::size_t{0};
  // The declared size is a ceiling as well as a promise. With 4000 declared, reads of 1500 give
  // 1500, 1500 and 1000 bytes, and then too_large. With 12,000 declared, all 10,000 bytes come out
  // before truncated. A checksum can be judged at the end, so a bad one also follows the full
  // content. Garbage of 0xff starts with a reserved deflate block type and yields nothing.
  const Case cases[] = {
      {"stored, longer than declared", {.name = "s", .data = data, .size = 4000}, ZipErrorKind::too_large, 4000},
      {"deflate, longer than declared", {.name = "d", .data = data, .method = 8, .size = 4000}, ZipErrorKind::too_large, 4000},
      {"stored, shorter than declared", {.name = "s", .data = data, .size = 12'000}, ZipErrorKind::truncated, 10'000},
      {"deflate stream ends early", {.name = "d", .data = data, .method = 8, .size = 12'000}, ZipErrorKind::truncated, 10'000},
      {"deflate data cut", {.name = "d", .data = data, .method = 8, .payload = test::deflate_raw(data).substr(0, 100)}, ZipErrorKind::truncated, kAny},
      {"deflate without its end", {.name = "d", .data = data, .method = 8, .payload = deflate_unfinished(data)}, ZipErrorKind::corrupt, 10'000},
      {"stored, bad CRC", {.name = "s", .data = data, .crc = 0x12345678}, ZipErrorKind::crc, 10'000},
      {"deflate, bad CRC", {.name = "d", .data = data, .method = 8, .crc = 0x12345678}, ZipErrorKind::crc, 10'000},
      {"garbage deflate", {.name = "d", .data = data, .method = 8, .payload = std::string(50, '\xff')}, ZipErrorKind::corrupt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto o = open_forged({c.entry});
    ASSERT_TRUE(o->archive);
    auto d = drain(*o->archive, 0, 1500);
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->kind<ZipErrorKind>(), c.kind) << d.error->message;
    if (c.yielded != kAny) {
      EXPECT_EQ(d.bytes.size(), c.yielded);
    }
    // Whatever was handed out before the failure must be a true prefix of the data.
    EXPECT_EQ(d.bytes, data.substr(0, d.bytes.size()));
  }
}

TEST(ZipLayer, ErrorTextsNameTheEntry) {
  // Each entry holds three bytes and has one wrong statement: a size of 2, a size of 4, or a
  // checksum of 1.
  auto o = open_forged({
      {.name = "payload/x", .data = "abc", .size = 2},
      {.name = "payload/y", .data = "abc", .size = 4},
      {.name = "payload/z", .data = "abc", .crc = 1},
  });
  ASSERT_TRUE(o->archive);
  EXPECT_EQ(drain(*o->archive, 0).error->message, "entry expands beyond its declared size: payload/x");
  EXPECT_EQ(drain(*o->archive, 1).error->message, "entry is shorter than its declared size: payload/y");
  EXPECT_EQ(drain(*o->archive, 2).error->message, "entry fails its CRC-32 check: payload/z");
}

TEST(ZipLayer, DeflateBombStopsAtTheDeclaredSize) {
  // 64 MiB of zeros in about 64 KiB, declared as 1000 bytes.
  auto o = open_forged({{.name = "bomb", .data = std::string(1000, '\0'), .method = 8,
                         .payload = test::deflate_zeros(64ull << 20)}});
  ASSERT_TRUE(o->archive);
  // The buffer of 1 MiB could take far more than 1000 bytes, so it is the declared size that stops
  // the output and not the room offered.
  auto d = drain(*o->archive, 0, 1 << 20);
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->kind<ZipErrorKind>(), ZipErrorKind::too_large);
  EXPECT_EQ(d.bytes.size(), 1000u);

  // Valid deflate for 3000 bytes, then bytes no inflater accepts: a reader that inflated the
  // whole entry would report damage; stopping one byte past 1000 sees only the excess.
  const std::string data = pattern(3000);
  auto o2 = open_forged({{.name = "long", .data = data.substr(0, 1000), .method = 8,
                          .payload = deflate_unfinished(data) + std::string(4096, '\xff')}});
  ASSERT_TRUE(o2->archive);
  auto d2 = drain(*o2->archive, 0, 1 << 20);
  ASSERT_TRUE(d2.error);
  EXPECT_EQ(d2.error->kind<ZipErrorKind>(), ZipErrorKind::too_large);
  EXPECT_EQ(d2.bytes, data.substr(0, 1000));
}

TEST(ZipLayer, ReaderFailuresAreSticky) {
  auto o = open_forged({{.name = "s", .data = "abcdef", .crc = 7}});
  ASSERT_TRUE(o->archive);
  auto r = o->archive->open_entry(0);
  ASSERT_TRUE(r);
  char buf[16];
  // The read that delivers the last byte still succeeds; the checksum error comes with the next
  // one. A caller that stops after six bytes would not see it.
  ASSERT_EQ(*r->read(buf, sizeof buf), 6u);
  EXPECT_EQ(r->read(buf, sizeof buf).error().kind<ZipErrorKind>(), ZipErrorKind::crc);
  // Asking again must repeat the error. A 0 here would look like a normal end of the entry.
  EXPECT_EQ(r->read(buf, sizeof buf).error().kind<ZipErrorKind>(), ZipErrorKind::crc);
}

TEST(ZipLayer, ReadAllHonoursItsCapBeforeReading) {
  auto o = open_forged({{.name = "m", .data = "0123456789", .method = 8},
                        {.name = "bad", .data = "0123456789", .crc = 3}});
  ASSERT_TRUE(o->archive);
  auto r = o->archive->open_entry(0);
  ASSERT_TRUE(r);
  // The declared size of 10 is compared with the cap, so 9 is refused before anything is read,
  // while a cap of exactly 10 succeeds below.
  auto small = r->read_all(9);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().kind<ZipErrorKind>(), ZipErrorKind::too_large);
  EXPECT_EQ(small.error().message, "entry exceeds 9 bytes: m");
  auto whole = o->archive->open_entry(0)->read_all(10);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, "0123456789");
  // A fitting size isn't enough: read_all also checks the content and passes on the checksum
  // error.
  EXPECT_EQ(o->archive->open_entry(1)->read_all(10).error().kind<ZipErrorKind>(), ZipErrorKind::crc);
}

// An Info-ZIP Unicode path field (0x7075) for the stored name, naming it `unicode`.
std::string unicode_path_field(std::string_view stored, std::string_view unicode) {
  // The field is built from an id, a length, a version byte, the CRC-32 of the stored name and the
  // new name, with numbers low byte first. The length covers what follows it, so for the three
  // bytes of "\xc3\xa9x" it is 1 + 4 + 3 = 8.
  std::string field;
  auto put = [&](std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) field.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put(0x7075, 2);
  put(5 + unicode.size(), 2);
  put(1, 1);
  // The checksum ties the field to the name in the header; a reader ignores the field when the two
  // don't match.
  put(test::crc32_of(stored), 4);
  field += unicode;
  return field;
}

TEST(ZipLayer, AnEntryOpensOnlyWhenItsLocalHeaderNamesTheSameFile) {
  struct Case {
    const char* what;
    ForgeEntry entry;
    bool opens;
  };
  const Case cases[] = {
      // The central directory decides method and sizes; the local header's own name length still
      // decides where the data starts.
      {"another method in the local header", {.name = "central", .data = "hello", .local_method = 8}, true},
      {"its offset in a Zip64 field", {.name = "z", .data = "hello", .zip64 = true}, true},
      {"another name in the local header",
       {.name = "payload/lib/a.py", .data = "hello", .local_name = "payload/lib/evil.py"}, false},
      {"a name of the same length", {.name = "payload/a.py", .data = "hello", .local_name = "payload/b.py"}, false},
      {"the name in other letter case", {.name = "payload/a.py", .data = "hello", .local_name = "payload/A.py"}, false},
      {"an empty local name", {.name = "payload/a.py", .data = "hello", .local_name = ""}, false},
      // libzip presents such names changed; the stored bytes are what both headers hold.
      {"a NUL in the stored name", {.name = std::string("a\0b", 3), .data = "hello"}, true},
      {"a Unicode path field",
       {.name = "\x80x", .data = "hello", .central_extra = unicode_path_field("\x80x", "\xc3\xa9x")}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A second entry follows so that the check at the end of the loop can show that a refused or
    // oddly laid out first entry doesn't disturb its neighbour.
    auto o = open_forged({c.entry, {.name = "next", .data = "after"}});
    ASSERT_TRUE(o->archive);
    auto d = drain(*o->archive, 0);
    if (c.opens) {
      EXPECT_FALSE(d.error) << d.error->message;
      EXPECT_EQ(d.bytes, "hello");
    } else {
      ASSERT_TRUE(d.error);
      EXPECT_EQ(d.error->kind<ZipErrorKind>(), ZipErrorKind::local_header);
      // The message uses the name from the listing, since the local header's name is the one in
      // doubt.
      EXPECT_EQ(d.error->message, "entry's local header names another file: " + o->archive->entry(0)->name);
    }
    EXPECT_EQ(drain(*o->archive, 1).bytes, "after");
  }

  // A central record that points at no local header.
  std::string bytes = test::forge_zip({{.name = "a", .data = "hello"}});
  // This breaks the signature of the local header at the start of the file. The central directory
  // is untouched, so the archive opens and lists, and the fault shows when the entry is opened.
  bytes[0] = 'X';
  TempDir dir;
  Fd fd(dir.write("a.zip", bytes));
  auto a = ZipArchive::open(fd.fd, kLimit);
  ASSERT_TRUE(a);
  auto r = a->open_entry(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind<ZipErrorKind>(), ZipErrorKind::local_header);
  EXPECT_EQ(r.error().message, "entry has no local header: a");
}

// Multi-GiB stored entries need Zip64; writing and reading one takes a while and about 4 GiB of
// temporary disk, so it runs only when asked for.
TEST(ZipLayer, ReadsBackAStoredEntryLargerThan4GiB) {
  if (std::getenv("QOR_LARGE_TESTS") == nullptr) GTEST_SKIP() << "set QOR_LARGE_TESTS=1";
  TempDir dir;
  const std::uint64_t size = (4ull << 30) + 17;
  auto src = dir / "sparse.bin";
  {
    Fd out(src, O_WRONLY | O_CREAT | O_EXCL);
    // The source is one large hole with three bytes at its very end, so it takes almost no disk
    // space, and reading the right tail shows that no offset was cut to 32 bits.
    ASSERT_EQ(::ftruncate(out.fd, static_cast<off_t>(size)), 0);
    ASSERT_EQ(::pwrite(out.fd, "end", 3, static_cast<off_t>(size - 3)), 3);
  }
  {
    auto w = ZipWriter::create_new(dir / "big.zip");
    ASSERT_TRUE(w);
    Fd in(src);
    ASSERT_TRUE(w->add_bytes("first", "1", {}));
    ASSERT_TRUE(w->add_file("big", in.fd, {ZipMethod::stored, 0, 0644}));
    // This entry's local header lies beyond 4 GiB, so its offset needs Zip64 as well as the size
    // of the entry before it.
    ASSERT_TRUE(w->add_bytes("after", "2", {}));
    auto done = w->finish();
    ASSERT_TRUE(done) << done.error().message;
  }
  std::filesystem::remove(src);
  Fd fd(dir / "big.zip");
  auto a = ZipArchive::open(fd.fd, kLimit);
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_EQ(a->entry_count(), 3u);
  EXPECT_EQ(a->entry(1)->size, size);
  auto r = a->open_entry(1);
  ASSERT_TRUE(r);
  std::string buf(1 << 20, '\0');
  std::uint64_t total = 0;
  std::string tail;
  for (;;) {
    auto got = r->read(buf.data(), buf.size());
    ASSERT_TRUE(got) << got.error().message;
    if (*got == 0) break;
    total += *got;
    // Keeps the last three bytes seen, even if they are spread over two reads: a tail of "xye"
    // followed by a read of "nd" becomes "xyend" and is trimmed to "end".
    tail += buf.substr(*got >= 3 ? *got - 3 : 0, std::min<std::size_t>(*got, 3));
    tail.erase(0, tail.size() > 3 ? tail.size() - 3 : 0);
  }
  EXPECT_EQ(total, size);
  EXPECT_EQ(tail, "end");
  EXPECT_EQ(drain(*a, 2).bytes, "2");
}

}  // namespace
}  // namespace qor::platform
