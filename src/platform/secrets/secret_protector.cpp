/*
 * Seals secrets under a key file and picks the protector a process uses. Protecting opens the key
 * folder, reads or makes the key, and seals under a fresh nonce; unprotecting takes the same path
 * back but never makes a key. Both directions compute the same associated data from the header,
 * user and purpose, which is what ties a blob to them. The blob helpers at the top hold the
 * framing that tells one protector's blobs from another's.
 */
#include "platform/secrets/secret_protector.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/aes_gcm.hpp"
#include "core/random.hpp"
#include "core/wipe.hpp"
#include "platform/files/files.hpp"
#include "platform/files/private_dir.hpp"
#include "platform/files/publish.hpp"
#include "platform/secrets/secret_blob.hpp"

namespace qor::platform {
namespace secret_blob {

// The length is tested in bytes, and find_first_not_of returning npos means that no character
// falls outside the set.
Status check_purpose(std::string_view purpose) {
  const bool valid = !purpose.empty() && purpose.size() <= 64 &&
                     purpose.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-_") ==
                         std::string_view::npos;
  if (!valid) return fail("the secret's purpose is invalid");
  return {};
}

Bytes header(std::uint8_t scheme) {
  Bytes out(kMagic.begin(), kMagic.end());
  out.push_back(scheme);
  return out;
}

// The size is checked first, so that the magic and the scheme byte can be read within bounds. The
// result is a view into the caller's blob, not a copy, so the blob must outlive it.
Result<ByteView> body(ByteView blob, std::uint8_t scheme) {
  if (blob.size() < kHeaderBytes || as_text(blob.first(kMagic.size())) != kMagic) {
    return fail("the protected secret is not in a known form");
  }
  if (blob[kMagic.size()] != scheme) return fail("the protected secret was made by another protector");
  return blob.subspan(kHeaderBytes);
}

}  // namespace secret_blob

namespace {

using Key = std::array<std::uint8_t, kAesGcmKeyBytes>;

// A key that wipes itself.
struct HeldKey {
  Key bytes{};
  HeldKey() = default;
  // Not copyable, so no second copy of the key arises by accident; functions fill the caller's
  // HeldKey by reference instead.
  HeldKey(const HeldKey&) = delete;
  HeldKey& operator=(const HeldKey&) = delete;
  ~HeldKey() { wipe_memory(bytes.data(), bytes.size()); }
};

// absent and unusable are kept apart because protect creates the key without overwriting in the
// first case and replaces the file in the second, while unprotect fails in both.
enum class KeyState { usable, absent, unusable };

// The key file as it stands; the key is filled only when usable.
Result<KeyState> read_key(int dir, HeldKey& key) {
  auto file = open_at(dir, kProtectorKeyFile, Access::read);
  if (!file) {
    if (file.error().not_found()) return KeyState::absent;
    if (unsafe(file.error())) return KeyState::unusable;
    // Other failures stay errors instead of becoming unusable; otherwise a passing read error
    // would make protect replace a good key.
    return fail(std::move(file).error());
  }
  const FileInfo& info = file->info;
  // The mask 077 covers all group and other bits: mode 0600 passes, 0640 does not.
  if (!info.is_regular() || info.uid != ::geteuid() || (info.mode & 077) != 0 || info.size != key.bytes.size()) {
    return KeyState::unusable;
  }
  // Asks for one byte more than a key holds, so a file that grew after its size was taken shows up
  // as too long in the check below.
  QOR_TRY(std::string bytes, read_up_to(file->fd.get(), key.bytes.size() + 1));
  Wipe wipe_bytes(bytes.data(), bytes.size());
  if (bytes.size() != key.bytes.size()) return KeyState::unusable;
  std::copy(bytes.begin(), bytes.end(), key.bytes.begin());
  return KeyState::usable;
}

// Makes a new key: owner-only from its creation, flushed, and put in place. Without replace, a key
// another process put there first wins and is used instead.
Status make_key(int dir, bool replace, HeldKey& key) {
  if (auto filled = random_fill(key.bytes); !filled) return filled;
  auto pending = PendingFile::create(dir, kProtectorKeyFile, 0600);
  if (!pending) return fail("Could not create the secret protector's key: " + message_with_code(pending.error()));
  if (auto written = pending->write(as_text(key.bytes)); !written) {
    return fail("Could not write the secret protector's key: " + message_with_code(written.error()));
  }
  auto committed = pending->commit(replace ? Overwrite::replace : Overwrite::refuse);
  if (committed) return {};
  // Another process published its key between our read and our commit. Reading it back overwrites
  // the random bytes in key, so both processes seal under the one key on disk.
  if (!replace && committed.error().exists()) {
    auto state = read_key(dir, key);
    if (state && *state == KeyState::usable) return {};
    return fail("the secret protector's key is unusable");
  }
  return fail("Could not publish the secret protector's key: " + message_with_code(committed.error()));
}

Result<UniqueFd> key_folder(const std::filesystem::path& key_dir) {
  auto dir = open_private_dir(key_dir);
  if (!dir) return fail("Could not open the secret protector's key folder: " + message_with_code(dir.error()));
  return std::move(dir).value();
}

// What the seal authenticates besides the secret: the blob's header, the user and the purpose.
Bytes associated_data(std::string_view purpose) {
  Bytes aad = secret_blob::header(secret_blob::kKeyFile);
  const std::uint32_t uid = ::geteuid();
  // The user id goes in as four bytes, lowest first: uid 1000 (0x3E8) becomes E8 03 00 00. The
  // fixed width keeps the boundary with the purpose unambiguous. Changing this layout would make
  // existing blobs fail to open.
  for (int shift = 0; shift < 32; shift += 8) aad.push_back(static_cast<std::uint8_t>(uid >> shift));
  aad.insert(aad.end(), purpose.begin(), purpose.end());
  return aad;
}

}  // namespace

Result<Bytes> KeyFileProtector::protect(std::string_view purpose, ByteView secret) {
  QOR_CHECK(secret_blob::check_purpose(purpose));
  QOR_TRY(UniqueFd dir, key_folder(key_dir_));
  HeldKey key;
  auto state = read_key(dir.get(), key);
  if (!state) return fail("Could not read the secret protector's key: " + message_with_code(state.error()));
  // Past this line key holds usable bytes, whether read, newly made or taken from another process.
  if (*state != KeyState::usable) QOR_CHECK(make_key(dir.get(), *state == KeyState::unusable, key));

  // AES-GCM must not use a nonce twice under one key, so each call draws a new one. It is not
  // secret and travels in the blob.
  std::array<std::uint8_t, kAesGcmNonceBytes> nonce{};
  QOR_CHECK(random_fill(nonce));
  QOR_TRY(Bytes sealed, aes256_gcm_seal(key.bytes, nonce, associated_data(purpose), secret));
  // Layout: header, nonce, then the sealed bytes; unprotect cuts the blob at the same offsets.
  Bytes blob = secret_blob::header(secret_blob::kKeyFile);
  blob.insert(blob.end(), nonce.begin(), nonce.end());
  blob.insert(blob.end(), sealed.begin(), sealed.end());
  return blob;
}

Result<Bytes> KeyFileProtector::unprotect(std::string_view purpose, ByteView blob) {
  QOR_CHECK(secret_blob::check_purpose(purpose));
  QOR_TRY(ByteView body, secret_blob::body(blob, secret_blob::kKeyFile));
  // An empty secret still leaves a nonce and a tag, so anything shorter cannot be a whole blob.
  // The check also keeps the cuts below within bounds.
  if (body.size() < kAesGcmNonceBytes + kAesGcmTagBytes) return fail("the protected secret is truncated");
  QOR_TRY(UniqueFd dir, key_folder(key_dir_));
  HeldKey key;
  auto state = read_key(dir.get(), key);
  if (!state) return fail("Could not read the secret protector's key: " + message_with_code(state.error()));
  if (*state == KeyState::absent) return fail("the secret protector's key is missing");
  if (*state == KeyState::unusable) return fail("the secret protector's key is unusable");
  auto opened = aes256_gcm_open(key.bytes, body.first(kAesGcmNonceBytes), associated_data(purpose),
                                body.subspan(kAesGcmNonceBytes));
  // Opening fails alike for a wrong key, purpose or user and for changed bytes; GCM does not tell
  // which.
  if (!opened) return fail("the protected secret does not open for this purpose and user");
  return std::move(opened).value();
}

std::unique_ptr<SecretProtector> choose_secret_protector(const std::filesystem::path& key_dir, bool service) {
  CredsTool tool;
  // All three conditions must hold; a service that is not root, or a machine without the tool,
  // gets the key file. The two protectors' blobs are not interchangeable, so a changed outcome
  // here leaves older blobs unreadable.
  if (service && ::geteuid() == 0 && ::access(tool.program.c_str(), X_OK) == 0) {
    // Where the host key lives, when the service is told (systemd's own variable); nothing else of
    // this process's environment reaches the tool.
    if (const char* host_key = std::getenv("SYSTEMD_CREDENTIAL_SECRET"); host_key && *host_key) {
      tool.environment.set("SYSTEMD_CREDENTIAL_SECRET", host_key);
    }
    return std::make_unique<SystemdCredsProtector>(std::move(tool));
  }
  return std::make_unique<KeyFileProtector>(key_dir);
}

}  // namespace qor::platform
