/*
 * Decides whether a loopback port is served by the given user, from the kernel's socket tables.
 * check_listener_owner reads both tables and passes each to listener_owners, which picks the
 * listening rows that could accept the connection and returns their user ids. Addresses from
 * either family are brought to one 16-byte form, so they compare directly. Whatever leaves the
 * owner in doubt ends in failure: no matching row, a table that cannot be read, or a single row of
 * another user.
 */
#include "app/engine/listener_owner.hpp"

#include <arpa/inet.h>
#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/fd.hpp"
#include "platform/files/files.hpp"

namespace qor::app::engine {
namespace {

using Address = std::array<std::uint8_t, 16>;

constexpr std::string_view kListenState = "0A";
// Socket tables of busy machines run to many megabytes; a row beyond this is not looked at.
constexpr std::size_t kMaxTableBytes = 64u << 20;

// IPv4 addresses are held in their IPv4-mapped IPv6 form.
Address mapped(const in_addr& v4) {
  Address a{};
  a[10] = 0xff;
  a[11] = 0xff;
  std::memcpy(a.data() + 12, &v4, 4);
  return a;
}

std::optional<Address> parse_ip(std::string_view ip) {
  std::string text(ip);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return mapped(v4);
  Address a{};
  if (::inet_pton(AF_INET6, text.c_str(), a.data()) == 1) return a;
  return std::nullopt;
}

bool is_v4(const Address& a) {
  static constexpr std::array<std::uint8_t, 12> kPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.data(), kPrefix.data(), kPrefix.size()) == 0;
}

bool is_loopback(const Address& a) {
  // The whole 127 block is loopback in IPv4, also when written in mapped form; in IPv6 it is ::1
  // alone.
  if (is_v4(a)) return a[12] == 127;
  Address one{};
  one[15] = 1;
  return a == one;
}

std::optional<std::uint32_t> parse_hex32(std::string_view text) {
  // Eight digits fill 32 bits exactly, so the shifts below cannot lose a digit. "1F90" gives 8080.
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<std::uint32_t>(d);
  }
  return v;
}

// The kernel prints an address as 32-bit words in host byte order, each as 8 hex digits.
std::optional<Address> parse_table_address(std::string_view hex, SocketTable kind) {
  std::size_t words = kind == SocketTable::tcp ? 1 : 4;
  if (hex.size() != words * 8) return std::nullopt;
  std::array<std::uint8_t, 16> raw{};
  for (std::size_t i = 0; i < words; ++i) {
    auto word = parse_hex32(hex.substr(i * 8, 8));
    if (!word) return std::nullopt;
    // Copying the word back into memory undoes the kernel's host-order printing and leaves the
    // bytes in network order. On a little-endian machine "0100007F" becomes the bytes 7F 00 00 01.
    std::memcpy(raw.data() + i * 4, &*word, 4);
  }
  if (kind == SocketTable::tcp6) return raw;
  in_addr v4{};
  std::memcpy(&v4, raw.data(), 4);
  return mapped(v4);
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::optional<uid_t> parse_uid(std::string_view text) {
  // Ten digits are enough for the largest 32-bit id and cannot overflow the 64-bit sum; a value
  // such as 9999999999 is turned down afterwards.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<uid_t>(v);
}

// Whether a socket bound to `bound` takes connections to `target`.
bool takes(const Address& bound, const Address& target, SocketTable kind) {
  if (bound == target) return true;
  // Not the same as an all-zero Address: the mapped form carries ff ff in bytes 10 and 11, so the
  // two wildcards need separate tests.
  Address any_v4 = mapped(in_addr{});
  if (kind == SocketTable::tcp) return bound == any_v4 && is_v4(target);
  // "::" takes both families unless the socket is IPv6-only, which the table does not show.
  return bound == Address{};
}

// The whole of a kernel table; a missing table (no IPv6) reads as empty.
Result<std::string> read_table(const char* path) {
  platform::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::string();
    return fail(std::string(path) + ": " + std::strerror(errno));
  }
  auto text = platform::read_up_to(fd.get(), kMaxTableBytes);
  if (!text) return fail(std::string(path) + ": " + text.error().message);
  return std::move(text).value();
}

}  // namespace

std::vector<uid_t> listener_owners(std::string_view table, SocketTable kind, std::string_view ip,
                                   std::uint16_t port) {
  std::vector<uid_t> owners;
  auto target = parse_ip(ip);
  if (!target) return owners;
  // pos rests on the line feed before the next row, which is how the header is skipped. A table
  // without any line feed gives no owners.
  std::size_t pos = table.find('\n');  // the header line
  while (pos != std::string_view::npos && pos < table.size()) {
    std::size_t end = table.find('\n', pos + 1);
    std::string_view line = table.substr(pos + 1, end == std::string_view::npos ? end : end - pos - 1);
    // Moved on before the row is judged, so each continue below still advances. A last row without
    // a line feed sets pos to npos and ends the loop.
    pos = end;
    auto fields = fields_of(line);
    // The uid is the eighth field, so a shorter row cannot be used; the second holds the local
    // address and port, the fourth the state.
    if (fields.size() < 8 || fields[3] != kListenState) continue;
    std::string_view local = fields[1];
    std::size_t colon = local.find(':');
    if (colon == std::string_view::npos) continue;
    auto bound = parse_table_address(local.substr(0, colon), kind);
    auto bound_port = parse_hex32(local.substr(colon + 1));
    auto uid = parse_uid(fields[7]);
    // The port is compared as a 32-bit number. Narrowing it first would let an oversized value
    // such as 11F90 pass for 1F90.
    if (!bound || !bound_port || !uid || *bound_port != port) continue;
    if (takes(*bound, *target, kind)) owners.push_back(*uid);
  }
  return owners;
}

std::string foreign_port_message(std::uint16_t port) {
  return "Port " + std::to_string(port) +
         " is already used by another local application. Close that application and try again.";
}

Status check_listener_owner(std::string_view ip, std::uint16_t port, uid_t uid) {
  auto target = parse_ip(ip);
  if (!target || !is_loopback(*target)) return fail(foreign_port_message(port));
  std::vector<uid_t> owners;
  // Both tables are needed even for an IPv4 address, since an IPv6 socket bound to the wildcard
  // may be the one that takes the connection.
  for (auto [path, kind] : {std::pair{"/proc/net/tcp", SocketTable::tcp}, std::pair{"/proc/net/tcp6", SocketTable::tcp6}}) {
    auto table = read_table(path);
    if (!table) {
      return fail("Could not check which program listens on port " + std::to_string(port) + ": " +
                  table.error().message);
    }
    auto found = listener_owners(*table, kind, ip, port);
    owners.insert(owners.end(), found.begin(), found.end());
  }
  // Without this, an empty list would pass the loop below and count as owned by the user.
  if (owners.empty()) return fail(foreign_port_message(port));
  // More than one socket can match, for instance one on the exact address and one on the wildcard,
  // and the rows do not say which took the connection. All of them must therefore belong to the
  // user.
  for (uid_t owner : owners) {
    if (owner != uid) return fail(foreign_port_message(port));
  }
  return {};
}

}  // namespace qor::app::engine
