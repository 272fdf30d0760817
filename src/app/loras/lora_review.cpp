/*
 * Inspects a package between two reads of its file identity, then parks the result under a random
 * token for a later call to pick up. The map in reviews_ is reached through its lock and holds at
 * most one entry, because storing clears it first. Taking copies the entry instead of removing it,
 * so it stays until it is forgotten, replaced, or found expired by a later take.
 */
#include "app/loras/lora_review.hpp"

#include "core/hex.hpp"
#include "core/random.hpp"

namespace qor::app::loras {
namespace {

constexpr const char* kStoreUnavailable = "The private LoRA-package review store is unavailable.";

}  // namespace

Result<InspectedLoraPackage> inspect_untrusted_lora_package(const std::filesystem::path& path) {
  return formats::inspect_lora_package(path, formats::TrustedPublisherSet{});
}

Result<StableLoraPackage> inspect_lora_package_stable(const std::filesystem::path& path,
                                                      const LoraPackageInspector& inspect) {
  QOR_TRY(ReviewedFileIdentity before, models::open_reviewed_package_file(path));
  QOR_TRY(InspectedLoraPackage package, inspect(path));
  QOR_TRY(ReviewedFileIdentity after, models::open_reviewed_package_file(path));
  // A failed inspection has already returned with its own message, so this text appears only for a
  // package that passed inspection.
  if (after != before) return fail("The selected LoRA package changed during review. Choose it again.");
  return StableLoraPackage{std::move(package), before};
}

Result<std::string> LoraPackageReviewStore::store_lora_package_review(std::filesystem::path package_path,
                                                                      InspectedLoraPackage package,
                                                                      ReviewedFileIdentity identity) {
  // Drawn before the map is touched: if no token can be made, the earlier review survives.
  QOR_TRY(std::string token, random_hex_token(32));
  QOR_TRY(auto reviews, reviews_.lock_or(kStoreUnavailable));
  reviews->clear();
  reviews->emplace(token, LoraPackageReview{std::move(package_path), std::move(package), now_(), identity});
  return token;
}

Result<LoraPackageReview> LoraPackageReviewStore::take_lora_package_review(std::string_view token) {
  if (token.size() != 64 || !hex_decode(token, HexCase::any)) return fail("Choose the AI LoRA Package again.");
  QOR_TRY(auto reviews, reviews_.lock_or(kStoreUnavailable));
  const auto now = now_();
  // A clock that went backwards counts as age zero; exactly 7,200 s is still valid.
  std::erase_if(*reviews, [&](const auto& entry) {
    // The first comparison keeps the difference positive. Stored at 100 s, an entry is kept at
    // 7,300 s and erased at 7,301 s.
    return now > entry.second.stored_at && now - entry.second.stored_at > kLoraReviewLifetime;
  });
  auto found = reviews->find(token);
  if (found == reviews->end()) return fail("The LoRA-package review expired. Choose it again.");
  return found->second;
}

void LoraPackageReviewStore::forget_lora_package_review(std::string_view token) {
  auto reviews = reviews_.lock();
  if (!reviews) return;
  if (auto found = (*reviews)->find(token); found != (*reviews)->end()) (*reviews)->erase(found);
}

}  // namespace qor::app::loras
