/*
 * Turns the kernel's mountinfo text into MountEntry values. read_mount_table reads the text under
 * a size bound and passes it to parse_mount_table, which cuts it into lines and lets parse_line
 * fill one entry from each. One malformed line fails the whole table, so a caller gets the
 * complete list or an error and never a partial list.
 */
#include "platform/volume/mount_table.hpp"

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <charconv>

#include "platform/fd.hpp"
#include "platform/files/files.hpp"

namespace qor::platform {
namespace {

// The kernel's table is small; a bound keeps a runaway read from taking memory.
constexpr std::size_t kMaxMountTableBytes = 16 * 1024 * 1024;

// Succeeds only when the whole text is one decimal number: empty text, "12x", "-1" and a value
// beyond 64 bits all fail. After a failure out may already hold the leading digits, so it must not
// be used.
bool read_number(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Splits at single spaces; the kernel escapes every space inside a field.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t end = line.find(' ');
    // With no space left, end is npos and substr takes the rest as the last field. Two spaces in a
    // row give an empty field, so later fields keep their positions.
    out.push_back(line.substr(0, end));
    if (end == std::string_view::npos) return out;
    line.remove_prefix(end + 1);
  }
}

// Undoes "\ooo" (three octal digits, at most 377); anything else stays as it is.
std::string unescape(std::string_view text) {
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound on i keeps all three digits inside the text, and a first digit of at most 3 keeps
    // the value within one byte. "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space.
    if (text[i] == '\\' && i + 3 < text.size() && octal(text[i + 1]) &&
        octal(text[i + 2]) && octal(text[i + 3]) && text[i + 1] <= '3') {
      out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

bool read_device(std::string_view text, dev_t& out) {
  const std::size_t colon = text.find(':');
  std::uint64_t major = 0, minor = 0;
  // Both halves are held to 32 bits before the casts, which would otherwise drop high bits and
  // name another device.
  if (colon == std::string_view::npos || !read_number(text.substr(0, colon), major) ||
      !read_number(text.substr(colon + 1), minor) || major > 0xFFFFFFFFu || minor > 0xFFFFFFFFu) {
    return false;
  }
  out = makedev(static_cast<unsigned>(major), static_cast<unsigned>(minor));
  return true;
}

// id parent major:minor root mount-point options [optional...] - fstype source super-options
bool parse_line(std::string_view line, MountEntry& entry) {
  const std::vector<std::string_view> f = fields_of(line);
  // Six leading fields, the separator and three after it make ten. An optional field such as
  // "shared:1" moves the separator from 6 to 7 and the count to 11; with no separator, at stops at
  // the size and the check below fails.
  if (f.size() < 10) return false;
  if (!read_number(f[0], entry.mount_id) || !read_number(f[1], entry.parent_id) || !read_device(f[2], entry.device)) {
    return false;
  }
  entry.root = unescape(f[3]);
  entry.mount_point = unescape(f[4]);
  entry.options = std::string(f[5]);
  std::size_t at = 6;
  while (at < f.size() && f[at] != "-") ++at;
  // After the separator: exactly the type, the source and the file system's options.
  if (at + 4 != f.size()) return false;
  entry.fstype = unescape(f[at + 1]);
  entry.source = unescape(f[at + 2]);
  entry.super_options = std::string(f[at + 3]);
  return true;
}

}  // namespace

bool MountEntry::read_only() const {
  std::string_view rest(options);
  while (!rest.empty()) {
    const std::size_t end = rest.find(',');
    // Compares whole options, so "errors=remount-ro" does not count as "ro".
    if (rest.substr(0, end) == "ro") return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

Result<std::vector<MountEntry>> parse_mount_table(std::string_view text) {
  std::vector<MountEntry> out;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A newline at the very end leaves no text and so no extra line, while an empty line in
    // between is parsed and refused.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    MountEntry entry;
    if (!parse_line(line, entry)) return fail("malformed mount table line " + std::to_string(number));
    out.push_back(std::move(entry));
  }
  return out;
}

Result<std::vector<MountEntry>> read_mount_table() {
  UniqueFd fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(last_os_error());
  // One byte more than the bound is asked for, so that a table of exactly the bound can be told
  // from a longer one.
  QOR_TRY(std::string text, read_up_to(fd.get(), kMaxMountTableBytes + 1));
  if (text.size() > kMaxMountTableBytes) return fail(os_error(EFBIG, "the mount table is too large"));
  auto entries = parse_mount_table(text);
  if (!entries) return fail(os_error(EIO, entries.error().message));
  return std::move(*entries);
}

}  // namespace qor::platform
