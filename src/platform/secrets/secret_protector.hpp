#pragma once
// Protecting small secrets at rest for this process's user, the way a platform's data-protection
// service does: protect() turns a secret into an opaque blob bound to a purpose and to the user
// (geteuid); unprotect() gives the secret back only for that same purpose and user, and fails for
// a blob that was changed, made for another purpose or user, or made by another protector.
//
// Two protectors make such blobs. The key-file protector seals with AES-256-GCM under a
// key-encryption key kept in an owner-only folder of its own, apart from the state whose secrets
// it protects. A root service may use systemd-creds instead (the host key, or the TPM where there
// is one), so that no key of ours lies on disk at all.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

#include "core/bytes.hpp"
#include "core/result.hpp"
#include "platform/process/process_env.hpp"

namespace qor::platform {

class SecretProtector {
 public:
  virtual ~SecretProtector() = default;

  // purpose names what the secret is for: 1 to 64 characters of A-Z, a-z, 0-9, ".", "-", "_".
  virtual Result<Bytes> protect(std::string_view purpose, ByteView secret) = 0;
  virtual Result<Bytes> unprotect(std::string_view purpose, ByteView blob) = 0;
};

// The key-encryption key's file in its folder.
inline constexpr const char* kProtectorKeyFile = "protector.key";

// Seals under the key in key_dir/"protector.key": 32 random bytes, made on the first protect
// (the folder is created owner-only when missing; see private_dir.hpp). The key is used only
// while it is a regular file of exactly 32 bytes that belongs to this user and grants nobody else
// anything; protect replaces a key file that fails that, unprotect then fails.
class KeyFileProtector final : public SecretProtector {
 public:
  explicit KeyFileProtector(std::filesystem::path key_dir) : key_dir_(std::move(key_dir)) {}

  Result<Bytes> protect(std::string_view purpose, ByteView secret) override;
  Result<Bytes> unprotect(std::string_view purpose, ByteView blob) override;

 private:
  std::filesystem::path key_dir_;
};

// How systemd-creds is run: by absolute path, with exactly this environment, within the limit.
struct CredsTool {
  std::filesystem::path program = "/usr/bin/systemd-creds";
  Environment environment;
  std::chrono::seconds limit{30};
};

// Hands the secret to "systemd-creds encrypt" and the blob to "systemd-creds decrypt", on their
// standard streams; the credential's name carries the purpose and the user, and systemd-creds
// refuses a blob whose embedded name differs.
class SystemdCredsProtector final : public SecretProtector {
 public:
  explicit SystemdCredsProtector(CredsTool tool) : tool_(std::move(tool)) {}

  Result<Bytes> protect(std::string_view purpose, ByteView secret) override;
  Result<Bytes> unprotect(std::string_view purpose, ByteView blob) override;

 private:
  CredsTool tool_;
};

// The protector of this process: systemd-creds for a root service when /usr/bin/systemd-creds is
// there (given SYSTEMD_CREDENTIAL_SECRET when this process has it), else the key file in key_dir.
std::unique_ptr<SecretProtector> choose_secret_protector(const std::filesystem::path& key_dir, bool service);

}  // namespace qor::platform
