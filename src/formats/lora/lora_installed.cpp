/*
 * Verifies an installed LoRA folder against its own receipt. The receipt yields the manifest, the
 * acceptance record is checked against that manifest, and each listed payload file is then
 * compared by size and digest. A final walk collects the files really present, and that set must
 * equal the expected one, so both missing and extra files are refused. Access goes through the
 * opened root folder, and folded paths are the common form in which the two sets are compared.
 */
#include "formats/lora/lora_installed.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "core/sha256.hpp"
#include "core/text.hpp"
#include "formats/lora/lora_acceptance.hpp"
#include "formats/lora/lora_bounded_file.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/files.hpp"
#include "platform/files/tree_walk.hpp"
#include "platform/threads/ordered_checks.hpp"

namespace qor::formats {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPayloadPrefix = "payload/";
constexpr std::string_view kRedirectedInstalled = "installed LoRA contains a redirected entry";
constexpr std::size_t kMaxHashWorkers = 4;

// The installed path as every set of paths here holds it.
std::string folded_path(std::string_view rel) {
  // "Sub\A.bin" and "sub/a.bin" both become "sub/a.bin". Both sides of the comparison must use
  // this function, or equal files would look different.
  std::string out = ascii_lowercase(lossy_utf8(rel));
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// One payload file: where it lies below the installed folder.
struct PayloadFile {
  std::string rel;     // the path without "payload/"
  std::string folder;  // rel's folders ("" for the installed folder itself)
  std::string name;    // rel's last component
};

// The installed folder's payload, checked file by file as the manifest lists it. Folders are
// opened once each, never through a link; files are opened and hashed on several threads.
class PayloadCheck {
 public:
  // The file list and the proved map are held by reference, so they must outlive this object.
  PayloadCheck(int root, const std::vector<lora_bundle::FileRecord>& files, const ProvedLoraFiles& proved)
      : root_(root), files_(files), proved_(proved) {}

  // Adds each file's folded path to expected; stops at a path outside the payload, whose failure
  // comes after those of the files before it.
  Status run(InstalledLoraPaths& expected) {
    std::optional<Error> outside;
    for (const auto& record : files_) {
      if (!record.path.starts_with(kPayloadPrefix)) {
        outside = Error("installed LoRA file is outside payload");
        break;
      }
      PayloadFile file;
      // "payload/a/b.bin" gives rel "a/b.bin", folder "a" and name "b.bin", while "payload/b.bin"
      // gives an empty folder.
      file.rel = record.path.substr(kPayloadPrefix.size());
      const std::size_t slash = file.rel.rfind('/');
      file.folder = slash == std::string::npos ? "" : file.rel.substr(0, slash);
      file.name = slash == std::string::npos ? file.rel : file.rel.substr(slash + 1);
      // A failed walk is stored as well. It is reported only when a file in that folder is
      // checked, so failures keep the manifest's order.
      if (!folders_.contains(file.folder)) folders_.emplace(file.folder, platform::walk_dir(root_, file.folder));
      expected.insert(folded_path(file.rel));
      payload_.push_back(std::move(file));
    }
    platform::OrderedChecks checks(payload_.size(), kMaxHashWorkers);
    // Each worker has its own buffer, reused from file to file, so no two threads write to the
    // same one.
    std::vector<std::vector<std::uint8_t>> buffers(checks.workers());
    QOR_CHECK(checks.run(
        [&](std::size_t i, std::size_t worker) {
          auto still_needed = [&](std::size_t) -> Status {
            // The empty text only serves to stop the hashing of a file whose result is no longer
            // needed.
            if (checks.superseded(i)) return fail(std::string());
            return {};
          };
          return check(i, buffers[worker], still_needed);
        },
        "an installed LoRA file check stopped unexpectedly"));
    if (outside) return fail(std::move(*outside));
    return {};
  }

 private:
  Status check(std::size_t i, std::vector<std::uint8_t>& buffer, const ChunkObserver& still_needed) const {
    // payload_ and files_ share an index because run adds one entry per record and stops at the
    // first path outside the payload. The workers only read these lists and folders_, which are
    // complete before the threads start.
    const PayloadFile& file = payload_[i];
    const lora_bundle::FileRecord& record = files_[i];
    const Result<platform::UniqueFd>& folder = folders_.at(file.folder);
    if (!folder) {
      if (platform::unsafe(folder.error())) return fail(std::string(kRedirectedInstalled));
      return fail("installed LoRA file is absent: " + file.rel);
    }
    auto opened = platform::open_at(folder->get(), file.name, platform::Access::read);
    if (!opened) {
      const Error& e = opened.error();
      // ENXIO: a socket, which cannot be opened at all.
      if (platform::unsafe(e) || e.code == ENXIO) return fail("installed LoRA file is unsafe: " + file.rel);
      if (e.not_found() || e.code == ENOTDIR) return fail("installed LoRA file is absent: " + file.rel);
      return fail(e.message);
    }
    if (!opened->info.is_regular() || opened->info.redirected()) {
      return fail("installed LoRA file is unsafe: " + file.rel);
    }
    const std::string failed = "installed LoRA file failed verification: " + file.rel;
    // The cheap size test comes before the digest, so a file of the wrong length is refused
    // without being read.
    if (opened->info.size != record.size) return fail(failed);
    // A file proved earlier is not hashed again if it is still the same file by id and its proved
    // digest is the one the manifest records. The lookup uses the path as written, not folded.
    if (auto p = proved_.find(file.rel); p != proved_.end() && p->second.id == opened->info.id &&
                                         p->second.sha256 == record.sha256) {
      return {};
    }
    // The buffer is allocated on a worker's first real hash, so a worker that meets only proved
    // files needs none.
    if (buffer.empty()) buffer.resize(kSha256DefaultChunk);
    QOR_TRY(const FileDigest digest, sha256_fd(opened->fd.get(), buffer, still_needed));
    // Counting the bytes again catches a file whose length changed after it was opened.
    if (digest.byte_count != record.size || digest.hex() != record.sha256) return fail(failed);
    return {};
  }

  const int root_;
  const std::vector<lora_bundle::FileRecord>& files_;
  const ProvedLoraFiles& proved_;
  std::vector<PayloadFile> payload_;
  std::map<std::string, Result<platform::UniqueFd>, std::less<>> folders_;
};

}  // namespace

Status walk_installed_lora_dir(int directory, InstalledLoraPaths& found) {
  return platform::walk_tree(directory, [&](const platform::TreeEntry& entry) -> Status {
    // Redirection is tested before the folder case, so a redirected folder is refused too. Plain
    // folders are not recorded, which leaves only files in the comparison.
    if (entry.info.redirected()) return fail(std::string(kRedirectedInstalled));
    if (entry.info.is_directory()) return {};
    std::string path = folded_path(entry.rel);
    // Files "A.bin" and "a.bin" in one folder fold to the same path. Without this test the set
    // would merge them and hide one.
    if (found.contains(path)) return fail("duplicate installed LoRA path " + path);
    found.insert(std::move(path));
    return {};
  });
}

Result<ReceiptManifest> inspect_installed_lora(const fs::path& directory, const ProvedLoraFiles& proved) {
  auto root = platform::open_dir_nofollow(directory);
  if (!root) {
    const Error& e = root.error();
    if (platform::unsafe(e) || e.code == ENOTDIR) return fail("installed LoRA directory is missing or redirected");
    return fail("could not inspect installed LoRA: " + e.message);
  }
  // The receipt must come first, because its manifest decides what the acceptance record and the
  // payload are checked against.
  QOR_TRY(VerifiedLoraReceipt receipt, read_lora_install_receipt_at(root->get()));
  QOR_TRY(const std::string acceptance,
          read_bounded_lora_file_at(root->get(), kLoraLicenseAcceptanceName, kMaxLoraLicenseAcceptanceBytes,
                                    "LoRA license acceptance"));
  QOR_CHECK(check_lora_license_acceptance(acceptance, receipt.manifest));

  // These two names go in unfolded, so they must already be in the form folded_path gives. The
  // walk finds both files, and without them here every installation would seem to hold unexpected
  // files.
  InstalledLoraPaths expected = {std::string(kLoraInstallReceiptName), std::string(kLoraLicenseAcceptanceName)};
  QOR_CHECK(PayloadCheck(root->get(), receipt.manifest.files, proved).run(expected));
  // The walk starts from an empty set, as a path already in it would be reported as a duplicate.
  InstalledLoraPaths found;
  QOR_CHECK(walk_installed_lora_dir(root->get(), found));
  if (found != expected) return fail("installed LoRA contains missing or unexpected files");
  return ReceiptManifest{std::move(receipt.manifest), std::move(receipt.package_file_name)};
}

Result<lora_bundle::Manifest> inspect_installed_lora_manifest(const fs::path& directory) {
  QOR_TRY(ReceiptManifest inspected, inspect_installed_lora(directory));
  return std::move(inspected.manifest);
}

}  // namespace qor::formats
