// The rules every runtime manifest satisfies before it is encoded or accepted.
#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/hex.hpp"
#include "core/text.hpp"
#include "formats/archive/portable_path.hpp"
#include "formats/runtime/runtime_manifest.hpp"

namespace qor::formats {
namespace {

// 8 GiB for the files of one runtime together; the limit below is 2 GiB for a single file. Both
// are inclusive.
constexpr std::uint64_t kMaxInstalledBytes = 8589934592ULL;
constexpr std::uint64_t kMaxRuntimeFileBytes = 2147483648ULL;

// Compares ASCII ranges directly, so the answer does not depend on the locale.
bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_alnum(char c) { return is_lower_alnum(c) || (c >= 'A' && c <= 'Z'); }

// 1 to 256 bytes, no C0 or C1 control character, no white space at either end.
bool is_bounded_manifest_text(std::string_view v) {
  // The limit counts bytes, not characters: 100 characters of three bytes each make 300 bytes and
  // are refused.
  if (v.empty() || v.size() > 256) return false;
  // The loop has no increment of its own; next_code_point moves i past the character it read.
  for (std::size_t i = 0; i < v.size();) {
    auto c = next_code_point(v, i);
    // An empty result means the bytes could not be decoded, and the text is refused. The upper
    // range starts at 0x7F, so DEL is refused along with the C1 controls.
    if (!c || *c <= 0x1F || (*c >= 0x7F && *c <= 0x9F)) return false;
  }
  // If trimming takes nothing away, neither end had white space.
  return trim_unicode_white_space(v).size() == v.size();
}

// White space can only be ruled out in valid UTF-8 text.
bool is_license_source_url(std::string_view v) {
  if (v.size() < 9 || v.size() > 2048 || v.substr(0, 8) != "https://") return false;
  return is_valid_utf8(v) && !contains_white_space(v);
}

// A decimal without leading zeros that fits in 64 unsigned bits.
bool is_version_number(std::string_view n) {
  // The largest 64-bit value has 20 digits, so anything longer cannot fit.
  if (n.empty() || n.size() > 20) return false;
  for (char c : n)
    if (c < '0' || c > '9') return false;
  // "0" passes, "01" does not.
  if (n.size() > 1 && n[0] == '0') return false;
  // Two digit strings of equal length sort as their numbers do, so the text comparison is exact:
  // 18446744073709551615 passes and 18446744073709551616 does not.
  return n.size() < 20 || n <= "18446744073709551615";
}

// Walks the parts between dots, each made of ASCII letters, digits and hyphens. An empty part is
// refused, which covers empty text, "a..b" and "a.". The flag is true for a pre-release and false
// for build metadata, where "01" is allowed.
bool is_dotted_identifiers(std::string_view s, bool numeric_without_leading_zeros) {
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (part.empty()) return false;
    bool numeric = true;
    for (char c : part) {
      if (!is_alnum(c) && c != '-') return false;
      if (c < '0' || c > '9') numeric = false;
    }
    // Applies to parts made of digits alone: with the flag set "01" is refused, while "0" and
    // "01a" pass.
    if (numeric_without_leading_zeros && numeric && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string describe(const Capability& c) { return c.id + "@" + c.version; }

// Turns the yes-or-no identifier test, with its limit of 128, into a failure that names the field
// and quotes the value.
Status check_identifier(std::string_view value, std::string_view name) {
  if (!is_lower_identifier(value, 128)) return fail("invalid " + std::string(name) + ": " + std::string(value));
  return {};
}

// Returns the set of (id, version) pairs of one capability list.
Result<std::set<std::pair<std::string, std::string>>> validate_capabilities(
    const std::vector<Capability>& list, std::string_view kind, bool at_least_one) {
  std::size_t minimum = at_least_one ? 1 : 0;
  // A runtime must provide at least one capability but may depend on none, hence the caller's
  // choice of minimum.
  if (list.size() < minimum || list.size() > 128)
    return fail(std::string(kind) + " capability count must be between " + std::to_string(minimum) +
                " and 128");
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& c : list) {
    QOR_CHECK(check_identifier(c.id, "capability ID"));
    if (!is_version_text(c.version)) return fail("invalid capability version: " + c.version);
    // The pair is what must be unique, so one ID may appear with two different versions.
    if (!seen.emplace(c.id, c.version).second)
      return fail("duplicate " + std::string(kind) + " capability: " + describe(c));
  }
  return seen;
}

// Each recorded path, lowercased, with its executable mark: looked up, never walked in order.
using FileMap = std::unordered_map<std::string, bool>;

// The map must already hold the complete file list, keyed by lowercased path, because each entry
// point has to lead to a recorded file.
Status validate_entry_points(const std::vector<EntryPoint>& list, const FileMap& files) {
  if (list.empty() || list.size() > 128) return fail("entry-point count must be between 1 and 128");
  std::set<std::string> ids;
  for (const auto& e : list) {
    QOR_CHECK(check_identifier(e.id, "entry-point ID"));
    QOR_CHECK(check_identifier(e.environment, "entry-point environment"));
    if (e.kind != "native" && e.kind != "python") return fail("unsupported entry-point kind: " + e.kind);
    QOR_CHECK(validate_runtime_path(e.path));
    // Looked up in lower case, as the map is keyed: "payload/Bin/Run" finds a file recorded as
    // "payload/bin/run".
    auto it = files.find(ascii_lowercase(e.path));
    if (it == files.end()) return fail("entry point is not bound to a recorded file: " + e.path);
    // The executable mark is demanded of native entry points alone; a python one may point to a
    // file without it.
    if (e.kind == "native" && !it->second)
      return fail("native entry point is not marked executable: " + e.path);
    if (!ids.insert(e.id).second) return fail("duplicate entry-point ID: " + e.id);
  }
  return {};
}

// Like entry points, licenses are bound to recorded files through the lowercased map, so this too
// must run after the map is filled.
Status validate_licenses(const std::vector<LicenseRecord>& list, const FileMap& files) {
  if (list.empty() || list.size() > 4096) return fail("license count must be between 1 and 4096");
  std::set<std::string> components;
  for (const auto& l : list) {
    if (!is_bounded_manifest_text(l.component)) return fail("invalid license component");
    if (!is_bounded_manifest_text(l.name)) return fail("invalid license name");
    if (!is_license_source_url(l.source_url))
      return fail("license source URL must be a bounded HTTPS URL");
    QOR_CHECK(validate_runtime_path(l.file));
    if (!files.contains(ascii_lowercase(l.file)))
      return fail("license is not bound to a recorded file: " + l.file);
    // "Zlib" and "zlib" count as one component. Only ASCII letters are folded; other letters,
    // which the component text may contain, keep their case.
    if (!components.insert(ascii_lowercase(l.component)).second)
      return fail("duplicate license component: " + l.component);
  }
  return {};
}

// Comparing neighbours is enough, since the order is transitive. Equal neighbours fail as well, so
// a list that passes has no duplicate keys; lists of zero or one element pass.
template <class T, class Key>
bool strictly_ascending(const std::vector<T>& list, Key key) {
  for (std::size_t i = 1; i < list.size(); ++i)
    if (!(key(list[i - 1]) < key(list[i]))) return false;
  return true;
}

// a < b once both are lowercased (ASCII letters only), bytes compared unsigned; no copies made.
bool lowercase_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Where char is signed, a byte of 0x80 or above would otherwise be negative and sort before
    // the ASCII letters. License components may hold such bytes.
    const auto x = static_cast<unsigned char>(ascii_lower(a[i]));
    const auto y = static_cast<unsigned char>(ascii_lower(b[i]));
    if (x != y) return x < y;
  }
  // With equal beginnings the shorter text comes first: "lib" sorts before "lib2".
  return a.size() < b.size();
}

// The same neighbour test as strictly_ascending, but on folded text. The text callback should
// return a view into the list element, so that comparing a long file list copies no strings.
template <class T, class Text>
bool strictly_ascending_lowercase(const std::vector<T>& list, Text text) {
  for (std::size_t i = 1; i < list.size(); ++i)
    if (!lowercase_less(text(list[i - 1]), text(list[i]))) return false;
  return true;
}

// Files and licenses are ordered by lowercased text, matching their duplicate rules; the other
// lists are ordered by their bytes as stored. So "payload/B" belongs between "payload/a" and
// "payload/c".
Status check_canonical_order(const RuntimeManifest& m) {
  auto same = [](const std::string& s) { return s; };
  // A pair compares the ID first and then the version, and the version as text, not as numbers:
  // "10.0.0" sorts before "9.0.0".
  auto capability = [](const Capability& c) { return std::pair(c.id, c.version); };
  if (!strictly_ascending(m.target.device_families, same))
    return fail("device families must be in canonical ascending order");
  if (!strictly_ascending(m.provides, capability))
    return fail("provided capabilities must be in canonical ascending order");
  if (!strictly_ascending(m.dependencies, capability))
    return fail("dependencies must be in canonical ascending order");
  if (!strictly_ascending(m.entry_points, [](const EntryPoint& e) { return e.id; }))
    return fail("entry points must be in canonical ascending order");
  // The stated return type matters: without it the lambda would return a copy of each path.
  if (!strictly_ascending_lowercase(m.files, [](const FileRecord& f) -> std::string_view { return f.path; }))
    return fail("file inventory must be in canonical ascending order");
  if (!strictly_ascending_lowercase(m.licenses, [](const LicenseRecord& l) -> std::string_view { return l.component; }))
    return fail("licenses must be in canonical ascending order");
  return {};
}

}  // namespace

// Cuts off the build part at the first '+', then the pre-release at the first '-', and needs three
// numbers in what is left. The '+' must go first, because a build part may contain hyphens:
// "1.2.3+build-7" has no pre-release. For "1.2.3-rc.1+5" the parts are "1.2.3", "rc.1" and "5".
bool is_semantic_version(std::string_view v) {
  std::size_t plus = v.find('+');
  // Without a '+' the position is npos and substr returns the whole text; the cut at the dash
  // below works the same way.
  std::string_view core_pre = v.substr(0, plus);
  if (plus != std::string_view::npos && !is_dotted_identifiers(v.substr(plus + 1), false)) return false;
  std::size_t dash = core_pre.find('-');
  std::string_view core = core_pre.substr(0, dash);
  if (dash != std::string_view::npos && !is_dotted_identifiers(core_pre.substr(dash + 1), true))
    return false;
  std::size_t a = core.find('.');
  if (a == std::string_view::npos) return false;
  std::size_t b = core.find('.', a + 1);
  if (b == std::string_view::npos) return false;
  return is_version_number(core.substr(0, a)) && is_version_number(core.substr(a + 1, b - a - 1)) &&
         is_version_number(core.substr(b + 1));
}

// Checks length and characters first, then each component, and the payload/ prefix last. Paths in
// the manifest and entry names in the archive both go through here, so a change affects both.
Status validate_runtime_path(std::string_view path) {
  auto unsafe = [&] { return fail("unsafe runtime path " + std::string(path)); };
  if (path.empty() || path.size() > kMaxRuntimePathBytes) return unsafe();
  // One pass for the characters no path may hold: non-ASCII, control characters, the backslash
  // and those Windows reserves.
  static constexpr auto kRefused = [] {
    // The table is filled at compile time, so the test below costs one lookup per byte.
    std::array<bool, 256> refused{};
    for (int c = 0; c < 32; ++c) refused[c] = true;
    for (int c = 128; c < 256; ++c) refused[c] = true;
    // The forward slash is absent because it separates the components.
    for (char c : std::string_view("\\\"*:<>?|")) refused[static_cast<unsigned char>(c)] = true;
    return refused;
  }();
  // The cast keeps the index between 0 and 255 where char is signed.
  for (char ch : path)
    if (kRefused[static_cast<unsigned char>(ch)]) return unsafe();
  if (path[0] == '/') return unsafe();
  std::size_t start = 0, count = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view c = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    // An empty component comes from "a//b" or a trailing slash; "." and ".." would let one file
    // have several names or lead out of the directory.
    if (c.empty() || c == "." || c == "..") return unsafe();
    // Windows drops trailing dots and spaces from names, so "a." and "a" could end up as the same
    // file.
    if (c.front() == ' ' || c.back() == ' ' || c.back() == '.') return unsafe();
    if (is_reserved_windows_device(c)) return unsafe();
    // The count includes payload and the file name itself: 32 components pass, the 33rd is
    // refused.
    if (++count > 32) return fail("runtime path is too deeply nested: " + std::string(path));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // "payload/" alone never gets this far, as its empty second component was refused above, so at
  // least one name follows the prefix.
  if (!path.starts_with("payload/")) return fail("runtime file is outside payload/: " + std::string(path));
  return {};
}

// Goes from single fields to lists, then to the links between lists, and checks order last. The
// sequence decides which message a manifest with several faults gets, and the later steps use the
// file map built on the way.
Status RuntimeManifest::validate() const {
  if (format != "qorruntime") return fail("unsupported runtime format " + format);
  if (format_version != 1)
    return fail("unsupported runtime format version " + std::to_string(format_version));
  QOR_CHECK(check_identifier(runtime_id, "runtime ID"));
  if (!is_semantic_version(runtime_version))
    return fail("invalid semantic runtime version: " + runtime_version);
  QOR_CHECK(check_identifier(target.os, "target OS"));
  QOR_CHECK(check_identifier(target.cpu, "target CPU"));
  QOR_CHECK(check_identifier(target.accelerator, "target accelerator"));
  QOR_CHECK(check_identifier(python_abi, "Python ABI"));
  if (!is_lower_hex(publisher_key_id, 64)) return fail("invalid publisher key ID");
  if (target.device_families.empty() || target.device_families.size() > 32)
    return fail("target must declare between 1 and 32 device families");
  // A repeat would also fail the final order check, but here the message can name the family.
  std::set<std::string> families;
  for (const auto& f : target.device_families) {
    QOR_CHECK(check_identifier(f, "device family"));
    if (!families.insert(f).second) return fail("duplicate device family: " + f);
  }
  // The pair sets are kept so the two lists can be compared. Only the same ID at the same version
  // clashes; providing one version and requiring another is allowed.
  QOR_TRY(auto provided, validate_capabilities(provides, "provided", true));
  QOR_TRY(auto required, validate_capabilities(dependencies, "dependency", false));
  for (const auto& pair : provided)  // ordered, so the first shared pair is the smallest
    if (required.contains(pair))
      return fail("capability cannot be both provided and required: " + pair.first + "@" + pair.second);
  if (files.empty() || files.size() > 100000) return fail("runtime file count must be between 1 and 100000");
  if (installed_bytes < 1 || installed_bytes > kMaxInstalledBytes)
    return fail("installed byte count must be between 1 and 8589934592");
  // Keys are lowercased, so "payload/A" and "payload/a" count as duplicates; on a file system that
  // ignores case they would be one file.
  FileMap recorded;
  recorded.reserve(files.size());
  std::uint64_t sum = 0;
  for (const auto& f : files) {
    QOR_CHECK(validate_runtime_path(f.path));
    if (!recorded.emplace(ascii_lowercase(f.path), f.executable).second)
      return fail("duplicate runtime path " + f.path);
    if (f.size > kMaxRuntimeFileBytes) return fail("runtime file exceeds size limit: " + f.path);
    if (!is_lower_hex(f.sha256, 64)) return fail("invalid file SHA-256");
    sum += f.size;  // each size is at most 2 GiB and the sum stays at most 8 GiB: no overflow
    if (sum > kMaxInstalledBytes) return fail("runtime files exceed installed size limit 8589934592");
  }
  // The declared total must match exactly: files of 100 and 50 bytes need 150. Empty files are
  // allowed as long as the total is at least 1.
  if (sum != installed_bytes)
    return fail("installed byte count mismatch: manifest=" + std::to_string(installed_bytes) +
                ", files=" + std::to_string(sum));
  // Both calls need the finished map, so they must stay after the file loop.
  QOR_CHECK(validate_entry_points(entry_points, recorded));
  QOR_CHECK(validate_licenses(licenses, recorded));
  return check_canonical_order(*this);
}

}  // namespace qor::formats
