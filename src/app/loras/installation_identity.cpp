/*
 * Derives the directory name of an installed LoRA from its package file name and manifest digest,
 * and finds the installed entry again by that name. The name is a readable slug followed by the
 * start of the digest, so packages with the same file name but different manifests normally get
 * different directories. Recovery repeats the derivation and compares, which is why a change to
 * the slug rules would cut existing entries off from their packages.
 */
#include "app/loras/installation_identity.hpp"

#include "app/loras/managed_entries.hpp"
#include "app/studio/lora_library.hpp"
#include "core/hex.hpp"
#include "core/text.hpp"
#include "formats/lora/lora_receipt.hpp"
#include "platform/files/file_info.hpp"

namespace qor::app::loras {
namespace {

constexpr std::size_t kMaxSlug = 64;
// 51 characters of base, one hyphen and 12 of digest make 64 at most, the same bound as for a
// slug.
constexpr std::size_t kBaseInIdentity = 51;
constexpr std::size_t kDigestInIdentity = 12;

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Only the last extension goes, so "a.tar.gz" gives "a.tar". A name whose only dot comes first,
// such as ".lora", is kept whole.
std::string_view file_stem(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

// Every byte that is not an ASCII letter or digit separates, so a character outside ASCII is a
// separator whatever its length in UTF-8.
std::string slug_of(std::string_view stem) {
  std::string slug;
  bool separated = false;
  for (char c : stem) {
    if (!is_ascii_alnum(c)) {
      separated = true;
      continue;
    }
    // A hyphen is written only when another letter or digit follows, so runs collapse and none
    // leads: the stem "My LoRA (v2)" becomes "my-lora-v2". At 63 characters the hyphen can take
    // the last place and shut out the letter after it, hence the trim at the end.
    if (separated && !slug.empty() && slug.size() < kMaxSlug) slug += '-';
    separated = false;
    if (slug.size() < kMaxSlug) slug += ascii_lower(c);
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug;
}

bool is_digest_text(std::string_view text) {
  return text.size() == 64 && hex_decode(text, HexCase::any).has_value();
}

}  // namespace

Result<LoraInstallationNames> derive_lora_installation_id(std::string_view package_file_name,
                                                          std::string_view lora_id,
                                                          std::string_view manifest_sha256) {
  if (!is_digest_text(manifest_sha256)) return fail("The reviewed LoRA package identity is invalid.");
  std::string base = slug_of(file_stem(package_file_name));
  // A file name without any ASCII letter or digit leaves an empty slug, and the LoRA's own id
  // takes its place. That id has not been through slug_of, so the check below matters most for it.
  if (base.empty()) base = std::string(lora_id);
  QOR_CHECK(studio::validate_lora_identity(base));
  // The digest part is lowered so that the same digest written in either case gives the same
  // directory. With base "my-lora" and a digest starting "AB12CD34EF56" the identity is
  // "my-lora-ab12cd34ef56".
  std::string identity = base.substr(0, kBaseInIdentity) + "-" +
                         ascii_lowercase(manifest_sha256.substr(0, kDigestInIdentity));
  QOR_CHECK(studio::validate_lora_identity(identity));
  return LoraInstallationNames{std::move(base), std::move(identity)};
}

Status check_recovery_entry(std::string_view package_file_name, std::string_view lora_id,
                            std::string_view manifest_sha256, std::string_view recovery_installation_id) {
  QOR_CHECK(studio::validate_lora_identity(recovery_installation_id));
  QOR_TRY(LoraInstallationNames names, derive_lora_installation_id(package_file_name, lora_id, manifest_sha256));
  // Both forms are accepted: the full identity with its digest part, and the bare base name. The
  // base is compared uncut, up to its full 64 characters.
  if (recovery_installation_id == names.installation_id || recovery_installation_id == names.base_name) return {};
  return fail("Choose the original LoRA package whose filename created this recovery entry.");
}

Result<ManagedLora> find_managed_lora(const std::filesystem::path& managed_root, std::string_view installation_id) {
  // The id is checked before it is joined to the root, because the path operator "/" drops the
  // left side when the right one is absolute.
  QOR_CHECK(studio::validate_lora_identity(installation_id));
  QOR_TRY(std::filesystem::path root, prepare_managed_lora_root(managed_root));
  const std::filesystem::path directory = root / installation_id;
  auto info = platform::stat_path(directory);
  // The receipt is read only after the entry proves to be a real directory; a failed stat, another
  // file type and a redirected entry all give the same message.
  if (!info || !info->is_directory() || info->redirected()) {
    return fail("The selected managed LoRA is missing or unsafe.");
  }
  QOR_TRY(formats::ReceiptManifest receipt, formats::read_installed_lora_receipt_manifest(directory));
  return ManagedLora{directory, std::move(receipt.manifest), std::move(receipt.package_file_name)};
}

}  // namespace qor::app::loras
