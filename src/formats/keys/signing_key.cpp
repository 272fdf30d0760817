/*
 * Creates and reloads a two-line text file holding an Ed25519 seed, and checks key ids given as
 * hex text. Creation and loading both work through an open parent folder and restrict the file
 * through its descriptor before any secret byte is written or read. Only the seed is stored, so
 * loading derives the public key again. Buffers that held the secret are covered by wipe guards.
 */
#include "formats/keys/signing_key.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/base64.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "core/wipe.hpp"
#include "formats/model/model_archive.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/files.hpp"

namespace qor::formats {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUnsafeKeyFile = "signing key is missing, redirected, or too large";
constexpr const char* kNotSecured = "could not secure the signing key: ";

Status secure_fd(int fd) {
  if (auto secured = platform::secure_owner_only(fd); !secured) return fail(kNotSecured + secured.error().message);
  return {};
}

// The next line of text from pos (a CR before its LF is dropped), or none at the end.
std::optional<std::string_view> next_line(std::string_view text, std::size_t& pos) {
  // For "a\r\nb" the first call gives "a" and moves pos to 3, the second gives "b" and moves it to
  // 4, and the third gives none. A last line without a line feed still counts.
  if (pos >= text.size()) return std::nullopt;
  std::size_t end = text.find('\n', pos);
  std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
  pos = end == std::string_view::npos ? text.size() : end + 1;
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

Result<std::string> create_local_signing_key(const fs::path& path) {
  auto parent = platform::open_parent_creating(path);
  if (!parent) return fail(parent.error().message);
  QOR_TRY(Ed25519KeyPair pair, ed25519_generate());
  Wipe wipe_seed(pair.seed.data(), pair.seed.size());
  std::string text = std::string(kSigningKeyLabel) + "\n" + base64_encode(pair.seed) + "\n";
  // The guard is given the address and length as they are here, so text must not grow or be
  // reassigned afterwards. Being declared later, it is also destroyed before the string it covers.
  Wipe wipe_text(text.data(), text.size());

  // Creation goes through the parent's descriptor, so the folder that was opened is the one used
  // even if the path changes meanwhile.
  auto created = platform::create_new_at(parent->fd.get(), parent->name, 0600);
  if (!created) {
    if (created.error().exists()) return fail("refusing to overwrite signing key " + path.string());
    return fail(created.error().message);
  }
  // Owner-only before any secret byte reaches the file; a file we cannot restrict is not kept.
  if (auto secured = secure_fd(created->get()); !secured) {
    // The descriptor is closed before the name is removed, and the removal uses the same open
    // parent as the creation.
    created->reset();
    (void)platform::remove_file_at(parent->fd.get(), parent->name);
    return fail(std::move(secured).error());
  }
  if (auto written = platform::write_all(created->get(), text); !written) return fail(written.error().message);
  if (auto flushed = platform::sync_fd(created->get()); !flushed) return fail(flushed.error().message);
  return sha256_hex(ByteView(pair.public_key));
}

Result<Ed25519KeyPair> load_local_signing_key(const fs::path& path) {
  auto parent = platform::open_parent(path);
  if (!parent) return fail("could not inspect signing key: " + parent.error().message);
  auto opened = platform::open_at(parent->fd.get(), parent->name, platform::Access::read);
  if (!opened) {
    if (platform::unsafe(opened.error())) return fail(kUnsafeKeyFile);
    return fail("could not inspect signing key: " + opened.error().message);
  }
  const platform::FileInfo& info = opened->info;
  // These tests use what was learned when the file was opened, and they come before the permission
  // change so that an unsuitable file is left untouched.
  if (!info.is_regular() || info.redirected() || info.size > kMaxSigningKeyBytes) return fail(kUnsafeKeyFile);
  QOR_CHECK(secure_fd(opened->fd.get()));

  // Asking for 4,097 bytes makes a file that grew after the size test show itself, instead of
  // being cut silently to the limit.
  auto read = platform::read_up_to(opened->fd.get(), kMaxSigningKeyBytes + 1);
  if (!read) return fail(read.error().message);
  std::string text = std::move(read).value();
  Wipe wipe_text(text.data(), text.size());
  if (text.size() > kMaxSigningKeyBytes) return fail(kUnsafeKeyFile);
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");

  std::size_t pos = 0;
  auto label = next_line(text, pos);
  if (!label || *label != kSigningKeyLabel) return fail("unsupported signing-key format");
  auto payload = next_line(text, pos);
  // The label may be the whole file. An empty second line is a payload, though, and fails further
  // on.
  if (!payload) return fail("signing key has no payload");
  auto decoded = base64_decode(*payload);
  if (!decoded) return fail("signing key payload is not valid base64");
  Bytes secret = std::move(decoded).value();
  Wipe wipe_secret(secret.data(), secret.size());
  // The length must be settled before the copy below, which writes as many bytes as were decoded.
  if (secret.size() != 32) return fail("signing key must contain exactly 32 bytes");

  Ed25519KeyPair pair;
  std::copy(secret.begin(), secret.end(), pair.seed.begin());
  auto public_key = ed25519_public_key(pair.seed);
  if (!public_key) {
    // The seed in pair has no guard, because on success it must reach the caller intact. This
    // failure path therefore wipes it by hand.
    wipe_memory(pair.seed.data(), pair.seed.size());
    return fail(std::move(public_key).error());
  }
  pair.public_key = *public_key;
  return pair;
}

Result<std::string> parse_hex_key(std::string_view text) {
  if (text.size() != 64 || !std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      })) {
    return fail("expected a 64-character hexadecimal key");
  }
  return ascii_lowercase(text);
}

}  // namespace qor::formats
