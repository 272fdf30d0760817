#include "platform/zip/zip_end_records.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include "platform/zip/zip_io.hpp"

namespace qor::platform::zipio {
namespace {

constexpr std::uint64_t kEndSize = 22;       // the end record without its comment
constexpr std::uint64_t kLocatorSize = 20;   // the Zip64 end locator
constexpr std::uint64_t kZip64EndSize = 56;  // the Zip64 end record without extensible data
constexpr std::uint64_t kRecordSize = 46;    // a central record without name, extra and comment
// libzip looks for end records in this many bytes at the end of the file (65,536 for the comment,
// one more than its largest size, the end record, and room for a locator before it), and reads
// them in one piece: the copy must cover exactly these bytes.
constexpr std::uint64_t kTailSize = 65536 + kEndSize + kLocatorSize;
constexpr std::uint64_t kMaxOffset = std::numeric_limits<std::int64_t>::max();

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kLocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kRecordSignature = 0x02014b50;

const unsigned char* bytes_of(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// A little-endian field of 2, 4 or 8 bytes.
std::uint64_t le(const unsigned char* p, int size) {
  std::uint64_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

Error not_a_zip() { return Error(ZipErrorKind::invalid, "Not a zip archive"); }
Error multi_disk() { return Error(ZipErrorKind::invalid, "Multi-disk zip archives not supported"); }
Error inconsistent(const std::string& what) {
  return Error(ZipErrorKind::invalid, "Zip archive inconsistent: " + what);
}

Error too_many(std::uint64_t entries, std::uint64_t max_entries, ZipRefusal& refusal) {
  refusal.entries = entries;
  return Error(ZipErrorKind::too_many_entries, "zip archive holds " + std::to_string(entries) +
                                                   " entries, more than the limit of " +
                                                   std::to_string(max_entries));
}

// Reads of the archive file. Its last bytes, where end records are looked for, are read once;
// later reads take what falls there from that copy, so overlapping checks see the same bytes.
class FileBytes {
 public:
  FileBytes(int fd, std::uint64_t size) : fd_(fd), size_(size), tail_at_(size - std::min(size, kTailSize)) {}

  Status read_tail() {
    tail_.resize(static_cast<std::size_t>(size_ - tail_at_));
    return read_file(tail_.data(), tail_at_, tail_.size());
  }
  const std::string& tail() const { return tail_; }
  std::uint64_t tail_at() const { return tail_at_; }

  // [at, at + n), or nothing when that runs past the end of the file.
  Result<std::optional<std::string>> read(std::uint64_t at, std::uint64_t n) const {
    if (at > size_ || n > size_ - at) return std::optional<std::string>();
    std::string out(static_cast<std::size_t>(n), '\0');
    const std::uint64_t before = at < tail_at_ ? std::min(n, tail_at_ - at) : 0;
    QOR_CHECK(read_file(out.data(), at, before));
    if (before < n) std::memcpy(out.data() + before, tail_.data() + (at + before - tail_at_), n - before);
    return std::optional<std::string>(std::move(out));
  }

 private:
  Status read_file(char* out, std::uint64_t at, std::uint64_t n) const {
    std::int64_t got = pread_full(fd_, out, n, at);
    if (got < 0) return fail(Error(ZipErrorKind::io, std::string("Read error: ") + std::strerror(errno)));
    if (static_cast<std::uint64_t>(got) < n) return fail(Error(ZipErrorKind::invalid, "Premature end of file"));
    return {};
  }

  int fd_;
  std::uint64_t size_;
  std::uint64_t tail_at_;
  std::string tail_;
};

// One end record libzip would try, as far as it matters here.
struct Candidate {
  std::uint64_t entries = 0;  // the larger of the two counts (on this disk, in all)
  std::uint64_t size = 0;     // of the central directory
  std::uint64_t offset = 0;   // of the central directory
  bool zip64 = false;
  std::uint64_t zip64_at = 0;
  std::string zip64_record;
  // Why libzip gives up on this record before it reads a directory.
  std::optional<Error> skipped;
  // Why this record cannot be the archive's end record, though libzip might read its directory.
  std::optional<Error> fault;
};

// True when the stored value is the format's "see the Zip64 record" marker or that value.
bool agrees(std::uint64_t stored, std::uint64_t marker, std::uint64_t value) {
  return stored == marker || stored == value;
}

// The end record at tail offset p and, when a locator stands right before it, the Zip64 end
// record the locator points at (whose values libzip then uses instead).
Result<Candidate> read_candidate(const FileBytes& file, std::size_t p) {
  const unsigned char* r = bytes_of(file.tail()) + p;
  const std::uint64_t at = file.tail_at() + p;
  const std::uint64_t disk = le(r + 4, 2), directory_disk = le(r + 6, 2);
  const std::uint64_t on_disk = le(r + 8, 2), entries = le(r + 10, 2);
  const std::uint64_t size = le(r + 12, 4), offset = le(r + 16, 4);
  const std::uint64_t comment = le(r + 20, 2);
  Candidate c;
  if (p < kLocatorSize || le(r - kLocatorSize, 4) != kLocatorSignature) {
    c.entries = std::max(on_disk, entries);
    c.size = size;
    c.offset = offset;
    if (disk != 0 || directory_disk != 0 || on_disk != entries) {
      c.skipped = multi_disk();
    } else if (offset + size > at) {
      c.skipped = inconsistent("the central directory runs into its end record");
    }
  } else {
    const unsigned char* locator = r - kLocatorSize;
    const std::uint64_t zip64_at = le(locator + 8, 8);
    if (zip64_at > kMaxOffset || zip64_at + kZip64EndSize > at - kLocatorSize) {
      c.skipped = inconsistent("the Zip64 end locator points outside the archive");
      return c;
    }
    QOR_TRY(std::optional<std::string> record, file.read(zip64_at, kZip64EndSize));
    if (!record || le(bytes_of(*record), 4) != kZip64EndSignature) {
      c.skipped = inconsistent("no Zip64 end record where its locator points");
      return c;
    }
    const unsigned char* z = bytes_of(*record);
    const std::uint64_t on_disk64 = le(z + 24, 8), entries64 = le(z + 32, 8);
    c.entries = std::max(on_disk64, entries64);
    c.size = le(z + 40, 8);
    c.offset = le(z + 48, 8);
    if (le(locator + 4, 4) != 0 || le(locator + 16, 4) > 1 || le(z + 16, 4) != 0 || le(z + 20, 4) != 0 ||
        on_disk64 != entries64 || !agrees(disk, 0xffff, 0) || !agrees(directory_disk, 0xffff, 0)) {
      c.fault = multi_disk();
    } else if (!agrees(on_disk, 0xffff, on_disk64) || !agrees(entries, 0xffff, entries64) ||
               !agrees(size, 0xffffffff, c.size) || !agrees(offset, 0xffffffff, c.offset)) {
      c.fault = inconsistent("the end record and the Zip64 end record disagree");
    } else if (c.size > zip64_at || c.offset > zip64_at - c.size) {
      c.fault = inconsistent("the central directory runs into its Zip64 end record");
    }
    c.zip64 = true;
    c.zip64_at = zip64_at;
    c.zip64_record = std::move(*record);
  }
  if (!c.fault && comment > file.tail().size() - p - kEndSize) {
    c.fault = inconsistent("the archive comment runs past the end of the file");
  }
  return c;
}

// Whether the record's directory starts with a central-directory record. Where it does not,
// libzip gives up on the record at the first record it reads.
Result<bool> leads_to_directory(const FileBytes& file, const Candidate& c) {
  if (c.size == 0) return c.entries == 0;  // an empty archive, or records in no bytes at all
  QOR_TRY(std::optional<std::string> start, file.read(c.offset, 4));
  return start && le(bytes_of(*start), 4) == kRecordSignature;
}

std::string record_number(std::uint64_t n) { return "central directory record " + std::to_string(n + 1); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max()
                                                                     : a * b;
}

// What the records of a central directory hold besides their fixed parts.
struct RecordTotals {
  std::uint64_t records = 0;
  std::uint64_t name_bytes = 0;
  std::uint64_t other_bytes = 0;    // extra fields and comments
  std::uint64_t extra_fields = 0;   // libzip keeps each one apart in memory
  std::vector<CentralRecord> places;
};

// The local header offset of the record at r, whose extra fields are the `extra` bytes at field:
// the 32-bit field, or where it holds the Zip64 marker the value of the first Zip64 extra field,
// after the sizes it also stands for (libzip reads them in this order).
std::uint64_t local_offset(const unsigned char* r, const unsigned char* field, std::uint64_t extra) {
  constexpr std::uint64_t marker = 0xffffffff;
  const std::uint64_t offset = le(r + 42, 4);
  if (offset != marker) return offset;
  for (std::uint64_t used = 0; used + 4 <= extra;) {
    const std::uint64_t id = le(field + used, 2), size = le(field + used + 2, 2);
    const unsigned char* data = field + used + 4;
    const std::uint64_t available = std::min(size, extra - used - 4);
    if (id == 0x0001) {
      std::uint64_t skip = 0;
      if (le(r + 24, 4) == marker) skip += 8;  // expanded size
      if (le(r + 20, 4) == marker) skip += 8;  // compressed size
      return available >= skip + 8 ? le(data + skip, 8) : kNoLocalOffset;
    }
    used += 4 + size;
  }
  return kNoLocalOffset;
}

// The records of a central directory, each checked for its signature and its place, as libzip
// reads them: 46 bytes, then the name, extra fields and comment whose lengths they give.
Result<RecordTotals> count_records(const std::string& directory) {
  const unsigned char* d = bytes_of(directory);
  std::uint64_t at = 0;
  RecordTotals totals;
  while (at < directory.size()) {
    const std::uint64_t n = totals.records;
    const std::uint64_t left = directory.size() - at;
    if (left < kRecordSize) return fail(inconsistent(record_number(n) + " is cut short"));
    if (le(d + at, 4) != kRecordSignature) return fail(inconsistent(record_number(n) + " has no signature"));
    const std::uint64_t name = le(d + at + 28, 2), extra = le(d + at + 30, 2), comment = le(d + at + 32, 2);
    const std::uint64_t length = kRecordSize + name + extra + comment;
    if (length > left) return fail(inconsistent(record_number(n) + " runs past the end of the directory"));
    // Each extra field is a 4-byte header (its id and size) and its data.
    const unsigned char* field = d + at + kRecordSize + name;
    for (std::uint64_t used = 0; used + 4 <= extra; ++totals.extra_fields) used += 4 + le(field + used + 2, 2);
    totals.places.push_back({local_offset(d + at, field, extra), at + kRecordSize, static_cast<std::uint16_t>(name)});
    totals.name_bytes += name;
    totals.other_bytes += extra + comment;
    at += length;
    ++totals.records;
  }
  return totals;
}

// The records' contents against what the limits let that many records hold.
Result<std::uint64_t> check_record_totals(const RecordTotals& totals, const ZipLimits& limits) {
  const std::uint64_t n = totals.records;
  const DirectoryBounds bounds = directory_bounds(limits, n);
  if (totals.name_bytes > bounds.name_bytes) {
    return fail(inconsistent("the names of " + std::to_string(n) + " entries take " + std::to_string(totals.name_bytes) +
                             " bytes, more than the " + std::to_string(bounds.name_bytes) + " they may"));
  }
  if (totals.other_bytes > bounds.other_bytes) {
    return fail(inconsistent("the extra fields and comments of " + std::to_string(n) + " entries take " +
                             std::to_string(totals.other_bytes) + " bytes, more than the " +
                             std::to_string(bounds.other_bytes) + " they may"));
  }
  if (totals.extra_fields > bounds.extra_fields) {
    return fail(inconsistent(std::to_string(n) + " entries carry " + std::to_string(totals.extra_fields) +
                             " extra fields, more than the " + std::to_string(bounds.extra_fields) + " they may"));
  }
  return n;
}

// Without Zip64 records libzip also takes a count that is the true one modulo 65,536 (old writers
// stored it so): the most entries such a record may stand for within the limit.
std::uint64_t most_entries(const Candidate& c, std::uint64_t max_entries) {
  if (c.zip64 || max_entries <= c.entries) return c.entries;
  return c.entries + (max_entries - c.entries) / 65536 * 65536;
}

Result<CheckedEnd> check_directory(FileBytes& file, Candidate c, const ZipLimits& limits, ZipRefusal& refusal) {
  const std::uint64_t max_entries = limits.max_entries;
  if (c.fault) return fail(std::move(*c.fault));
  const std::uint64_t most = most_entries(c, max_entries);
  if (c.size > max_directory_size(limits, most)) {
    return fail(inconsistent("a central directory of " + std::to_string(c.size) + " bytes is larger than " +
                             std::to_string(most) + " entries need"));
  }
  QOR_TRY(std::optional<std::string> directory, file.read(c.offset, c.size));
  if (!directory) return fail(inconsistent("the central directory runs past the end of the file"));
  QOR_TRY(RecordTotals totals, count_records(*directory));
  const std::uint64_t records = totals.records;
  const bool counted = records == c.entries ||
                       (!c.zip64 && records > c.entries && (records - c.entries) % 65536 == 0);
  if (!counted) {
    return fail(inconsistent("the central directory holds " + std::to_string(records) + " records, not the " +
                             std::to_string(c.entries) + " its end record counts"));
  }
  if (records > max_entries) return fail(too_many(records, max_entries, refusal));
  QOR_CHECK(check_record_totals(totals, limits));
  CheckedEnd out;
  out.entries = records;
  out.directory_offset = c.offset;
  out.directory_size = c.size;
  out.bytes.push_back({file.tail_at(), file.tail()});
  if (c.zip64) out.bytes.push_back({c.zip64_at, std::move(c.zip64_record)});
  out.bytes.push_back({c.offset, std::move(*directory)});
  out.records = std::move(totals.places);
  return out;
}

}  // namespace

DirectoryBounds directory_bounds(const ZipLimits& limits, std::uint64_t entries) {
  constexpr std::uint64_t largest_field = 65535;  // a name, an extra-field block or a comment
  DirectoryBounds bounds;
  bounds.name_bytes = std::min(limits.max_name_bytes,
                               saturating_add(saturating_mul(entries, limits.max_average_name_bytes), largest_field));
  bounds.other_bytes = saturating_add(saturating_mul(entries, kZipExtraAllowance), 2 * largest_field);
  bounds.extra_fields = saturating_add(saturating_mul(entries, kZipExtraFieldsPerRecord), 64);
  return bounds;
}

std::uint64_t max_directory_size(const ZipLimits& limits, std::uint64_t entries) {
  if (entries == 0) return 0;
  const DirectoryBounds bounds = directory_bounds(limits, entries);
  return saturating_add(saturating_add(saturating_mul(entries, kRecordSize), bounds.name_bytes), bounds.other_bytes);
}

Result<CheckedEnd> check_end_records(int fd, std::uint64_t file_size, const ZipLimits& limits,
                                     ZipRefusal& refusal) {
  const std::uint64_t max_entries = limits.max_entries;
  if (file_size < kEndSize) return fail(not_a_zip());
  FileBytes file(fd, file_size);
  QOR_CHECK(file.read_tail());
  const std::string& tail = file.tail();
  // Where the tail is full size, libzip leaves room for a locator before its first look.
  const std::size_t first = tail.size() >= kTailSize ? kLocatorSize : 0;
  std::optional<Candidate> chosen;
  Error last = not_a_zip();
  for (std::size_t p = first; p + kEndSize <= tail.size(); ++p) {
    if (le(bytes_of(tail) + p, 4) != kEndSignature) continue;
    QOR_TRY(Candidate c, read_candidate(file, p));
    if (c.skipped) {
      last = std::move(*c.skipped);
      continue;
    }
    // libzip makes room for every counted entry before it reads the first record.
    if (c.entries > max_entries) return fail(too_many(c.entries, max_entries, refusal));
    QOR_TRY(bool directory, leads_to_directory(file, c));
    if (!directory) {
      last = inconsistent("no central directory at offset " + std::to_string(c.offset));
      continue;
    }
    if (chosen) return fail(inconsistent("more than one end record leads to a central directory"));
    chosen = std::move(c);
  }
  if (!chosen) return fail(std::move(last));
  return check_directory(file, std::move(*chosen), limits, refusal);
}

}  // namespace qor::platform::zipio
