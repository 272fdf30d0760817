#include "content/dev_key.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/base64.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/files.hpp"

namespace qor::devkit {
namespace fs = std::filesystem;

namespace {

// The DER of a PKCS #8 PrivateKeyInfo for Ed25519 (RFC 8410) up to the 32 bytes of the seed.
constexpr std::array<std::uint8_t, 16> kPkcs8Prefix = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                                       0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::string_view kPemBegin = "-----BEGIN PRIVATE KEY-----\n";
constexpr std::string_view kPemEnd = "\n-----END PRIVATE KEY-----\n";
constexpr std::size_t kMaxKeyFileBytes = 4096;

Error os_error(std::string_view what, const fs::path& path, const Error& e) {
  return Error(std::string(what) + " " + path.string() + ": " + e.message);
}

// The folder, made when missing, checked to be ours and left owner-only.
Result<platform::UniqueFd> open_key_folder(const fs::path& keys) {
  auto parent = platform::open_parent_creating(keys);
  if (!parent) return fail(os_error("could not open the folder above", keys, parent.error()));
  auto folder = platform::make_dir_at(parent->fd.get(), parent->name, 0700);
  if (!folder) return fail(os_error("could not make the key folder", keys, folder.error()));
  if (auto secured = platform::secure_owner_only(folder->get()); !secured) {
    return fail(os_error("the key folder is not private to this user:", keys, secured.error()));
  }
  return std::move(*folder);
}

// Why the existing key file cannot be reused, or its key.
Result<Ed25519Seed> reusable_key(const platform::OpenFile& file) {
  if (file.info.uid != ::geteuid()) return fail("it belongs to another user");
  if ((file.info.mode & 077) != 0) return fail("group or other users have rights to it");
  if (file.info.link_count != 1) return fail("it has more than one name");
  auto text = platform::read_up_to(file.fd.get(), kMaxKeyFileBytes + 1);
  if (!text) return fail("it cannot be read: " + text.error().message);
  auto seed = parse_pkcs8_pem(*text);
  if (!seed) return fail("it does not hold a PKCS #8 Ed25519 key");
  return *seed;
}

Result<Ed25519KeyPair> write_new_key(int folder, const fs::path& path) {
  QOR_TRY(Ed25519KeyPair pair, ed25519_generate());
  // Private from its creation on: no secret byte is ever in a file others could open.
  auto file = platform::create_new_at(folder, kDevKeyFileName, 0600);
  if (!file) return fail(os_error("could not create", path, file.error()));
  if (auto secured = platform::secure_owner_only(file->get()); !secured) {
    return fail(os_error("could not make private", path, secured.error()));
  }
  if (auto written = platform::write_all(file->get(), pkcs8_pem(pair.seed)); !written) {
    return fail(os_error("could not write", path, written.error()));
  }
  if (auto synced = platform::sync_fd(file->get()); !synced) return fail(os_error("could not flush", path, synced.error()));
  if (auto synced = platform::sync_fd(folder); !synced) {
    return fail(os_error("could not flush the folder of", path, synced.error()));
  }
  return pair;
}

}  // namespace

std::string pkcs8_pem(const Ed25519Seed& seed) {
  Bytes der(kPkcs8Prefix.begin(), kPkcs8Prefix.end());
  der.insert(der.end(), seed.begin(), seed.end());
  return std::string(kPemBegin) + base64_encode(der) + std::string(kPemEnd);
}

Result<Ed25519Seed> parse_pkcs8_pem(std::string_view text) {
  auto refused = [] { return fail("not an unencrypted PKCS #8 Ed25519 private key"); };
  if (!text.starts_with(kPemBegin) || !text.ends_with(kPemEnd)) return refused();
  text.remove_prefix(kPemBegin.size());
  text.remove_suffix(kPemEnd.size());
  auto der = base64_decode(text);
  if (!der || der->size() != kPkcs8Prefix.size() + 32 ||
      !std::equal(kPkcs8Prefix.begin(), kPkcs8Prefix.end(), der->begin())) {
    return refused();
  }
  Ed25519Seed seed{};
  std::copy(der->begin() + kPkcs8Prefix.size(), der->end(), seed.begin());
  return seed;
}

Result<DevKey> load_or_create_dev_key(const fs::path& keys) {
  QOR_TRY(platform::UniqueFd folder, open_key_folder(keys));
  const fs::path path = keys / kDevKeyFileName;
  DevKey out;

  auto existing = platform::open_regular_at(folder.get(), kDevKeyFileName);
  if (existing) {
    auto seed = reusable_key(*existing);
    if (seed) {
      out.pair.seed = *seed;
      QOR_TRY(out.pair.public_key, ed25519_public_key(*seed));
      return out;
    }
    out.replaced_because = seed.error().message;
  } else if (platform::unsafe(existing.error())) {
    out.replaced_because = "it is not a plain file";
  } else if (!existing.error().not_found()) {
    return fail(os_error("could not open", path, existing.error()));
  }
  if (!out.replaced_because.empty()) {
    // Removes the name only: a link is not followed and a folder is not removed.
    if (auto removed = platform::remove_file_at(folder.get(), kDevKeyFileName); !removed) {
      return fail(os_error("could not remove the unusable key", path, removed.error()));
    }
  }
  QOR_TRY(out.pair, write_new_key(folder.get(), path));
  out.created = true;
  return out;
}

}  // namespace qor::devkit
