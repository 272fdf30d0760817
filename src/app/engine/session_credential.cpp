#include "app/engine/session_credential.hpp"

#include <unistd.h>

#include <system_error>

#include "app/engine/local_data.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/file_info.hpp"
#include "platform/files/files.hpp"

namespace qor::app::engine {
namespace fs = std::filesystem;
namespace {

// A stored credential longer than this is not read at all.
constexpr std::size_t kMaxStoredBytes = 128;

bool is_credential_text(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// The stored credential when it can be used as it is: a regular file (never a link) of at most
// 128 bytes that belongs to this user, grants nothing to anyone else, and holds 64 hex digits
// between optional white space, in a folder that is no link or mount point either. Anything else
// is nothing: a new credential replaces it (and a redirected folder is refused there). The
// folder is restricted to this user as the file is, however an earlier run left it.
Result<std::optional<std::string>> reusable_credential(const fs::path& folder) {
  auto dir = platform::open_dir_nofollow(folder);
  if (!dir) return std::optional<std::string>();
  auto file = platform::open_regular_at(dir->get(), kSessionCredentialFile);
  if (!file) return std::optional<std::string>();
  const platform::FileInfo& info = file->info;
  if (info.size > kMaxStoredBytes || info.uid != ::geteuid() || (info.mode & 077) != 0) {
    return std::optional<std::string>();
  }
  auto bytes = platform::read_up_to(file->fd.get(), kMaxStoredBytes + 1);
  if (!bytes || bytes->size() > kMaxStoredBytes || !is_valid_utf8(*bytes)) return std::optional<std::string>();
  std::string_view trimmed = trim_unicode_white_space(*bytes);
  if (!is_credential_text(trimmed)) return std::optional<std::string>();
  QOR_CHECK(secure_app_data_fd(file->fd.get()));
  QOR_CHECK(secure_app_data_fd(dir->get()));
  return std::optional<std::string>(std::string(trimmed));
}

// Opens the credential's folder, created when missing, checked not to be redirected, and
// restricted to this user.
Result<platform::UniqueFd> prepare_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("Could not prepare the engine session folder: " + ec.message());
  auto info = platform::stat_path(folder);
  if (!info) return fail("Could not inspect the engine session folder: " + info.error().message);
  if (!info->is_directory() || info->redirected()) return fail("The engine session folder is redirected or unsafe.");
  auto dir = platform::open_dir_nofollow(folder);
  if (!dir) {
    if (platform::unsafe(dir.error()) || dir.error().code == ENOTDIR) return fail("The engine session folder is redirected or unsafe.");
    return fail("Could not inspect the engine session folder: " + dir.error().message);
  }
  QOR_CHECK(secure_app_data_fd(dir->get()));
  return std::move(dir).value();
}

// Writes the credential to a new owner-only staging file: created 0600 before the first byte,
// flushed, and secured before it is closed.
// created tells whether the staging file exists (and must be removed after a failure).
Status stage(int dir, const std::string& staging, const std::string& credential, bool& created) {
  auto file = platform::create_new_at(dir, staging, 0600);
  if (!file) return fail("Could not stage the engine session credential: " + file.error().message);
  created = true;
  auto written = platform::write_all(file->get(), credential);
  if (!written) return fail("Could not write the engine session credential: " + written.error().message);
  auto synced = platform::sync_fd(file->get());
  if (!synced) return fail("Could not persist the engine session credential: " + synced.error().message);
  return secure_app_data_fd(file->get());
}

// Moves the staging file onto the credential's name, clearing whatever invalid entry is there.
Status publish(int dir, const std::string& staging) {
  auto existing = platform::stat_at(dir, kSessionCredentialFile);
  if (existing) {
    if (existing->is_directory() && !existing->redirected()) {
      return fail("The engine session credential path is unexpectedly a directory.");
    }
    auto removed = platform::remove_file_at(dir, kSessionCredentialFile);
    if (!removed && !removed.error().not_found()) {
      return fail("Could not replace the invalid engine session credential: " + removed.error().message);
    }
  }
  auto renamed = platform::rename_at(dir, staging, dir, kSessionCredentialFile);
  if (!renamed) return fail("Could not publish the engine session credential: " + renamed.error().message);
  // The credential is in place; a lost folder flush only means a new one on the next start.
  (void)platform::sync_fd(dir);
  return {};
}

}  // namespace

SessionCredential::SessionCredential(std::optional<fs::path> local_app_data)
    : local_app_data_(std::move(local_app_data)) {}

Result<std::string> SessionCredential::token() {
  std::lock_guard lock(mutex_);
  if (cache_) return *cache_;
  QOR_TRY(std::string credential, establish());
  cache_ = credential;
  return credential;
}

Result<std::string> SessionCredential::establish() {
  if (!local_app_data_) return fail("Local application data is unavailable.");
  const fs::path& folder = *local_app_data_;
  QOR_TRY(auto stored, reusable_credential(folder));
  if (stored) return std::move(*stored);

  auto fresh = random_hex_token(32);
  if (!fresh) return fail("Could not prepare the engine session credential: " + fresh.error().message);
  if (folder.empty()) return fail("The engine session credential path is invalid.");
  QOR_TRY(platform::UniqueFd dir, prepare_folder(folder));

  auto suffix = random_hex_token(12);
  if (!suffix) return fail("Could not stage the engine session credential: " + suffix.error().message);
  std::string staging = std::string(kSessionCredentialFile) + ".tmp-" + std::to_string(::getpid()) + "-" + *suffix;
  bool created = false;
  Status done = stage(dir.get(), staging, *fresh, created);
  if (done) done = publish(dir.get(), staging);
  if (!done) {
    if (created) (void)platform::remove_file_at(dir.get(), staging);
    return fail(std::move(done).error());
  }
  return std::move(fresh).value();
}

}  // namespace qor::app::engine
