/*
 * Builds the names given to store entries that are retired or waiting for removal, and reads the
 * latter back. Identities are validated before they go into a name, and a random suffix keeps
 * names for the same installation apart. Parsing relies on "--" as the separator between identity
 * and suffix.
 */
#include "app/loras/lora_entry_names.hpp"

#include <unistd.h>

#include "app/studio/lora_library.hpp"
#include "core/hex.hpp"
#include "core/random.hpp"

namespace qor::app::loras {
namespace {

// Begins with kStagingPrefix too, so code that tells the two kinds apart must test this longer
// prefix first.
constexpr std::string_view kRetiredPrefix = ".staging-retired-";
constexpr std::size_t kSuffixLength = 12;
// Names show the first 12 hexadecimal digits of a 32-byte draw.
constexpr std::size_t kRandomBytes = 32;

Result<std::string> random_suffix() {
  QOR_TRY(std::string token, random_hex_token(kRandomBytes));
  return token.substr(0, kSuffixLength);
}

}  // namespace

Result<std::string> retired_entry_name(std::string_view kind, std::string_view installation_id) {
  QOR_CHECK(studio::validate_lora_identity(installation_id));
  QOR_TRY(std::string suffix, random_suffix());
  // The longest name has 17 characters of prefix, 8 for "rejected", 64 of identity, 10 of process
  // id, 12 of suffix and 3 dashes: 114.
  return std::string(kRetiredPrefix) + std::string(kind) + "-" + std::string(installation_id) + "-" +
         std::to_string(::getpid()) + "-" + suffix;
}

Result<std::string> retire_managed_lora_entry(const ManagedLoraRoot& root, ManagedEntry& entry,
                                              std::string_view kind, std::string_view installation_id) {
  // The name is complete before the move, so a refused identity leaves the entry where it was.
  QOR_TRY(std::string name, retired_entry_name(kind, installation_id));
  QOR_CHECK(move_managed_lora_entry(entry, root, name));
  return name;
}

Result<std::string> uninstall_pending_name(std::string_view installation_id) {
  QOR_CHECK(studio::validate_lora_identity(installation_id));
  QOR_TRY(std::string suffix, random_suffix());
  return std::string(kUninstallPendingPrefix) + std::string(installation_id) + "--" + suffix;
}

std::optional<PendingUninstallName> parse_uninstall_pending_name(std::string_view name) {
  if (!name.starts_with(kUninstallPendingPrefix)) return std::nullopt;
  const std::string_view rest = name.substr(kUninstallPendingPrefix.size());
  const std::size_t separator = rest.find("--");
  const std::string_view identity = rest.substr(0, separator);
  // An empty record, unlike nullopt, says that the prefix matched but no usable identity follows.
  if (!studio::validate_lora_identity(identity)) return PendingUninstallName{};
  PendingUninstallName parsed{std::string(identity), false};
  if (separator != std::string_view::npos) {
    const std::string_view suffix = rest.substr(separator + 2);
    parsed.well_formed = suffix.size() == kSuffixLength && hex_decode(suffix, HexCase::any).has_value();
  }
  return parsed;
}

}  // namespace qor::app::loras
