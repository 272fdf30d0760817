#pragma once
// What ties a LoRA package's review to its install: the package is inspected between two reads of
// its file's identity, and the review is kept in memory under a random token until the install
// takes it. One review at a time: storing one discards the one before. A review lives 7,200 s.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "app/models/reviewed_file.hpp"
#include "core/guarded.hpp"
#include "core/result.hpp"
#include "formats/lora/lora_package.hpp"

namespace qor::app::loras {

using formats::InspectedLoraPackage;
using models::ReviewedFileIdentity;
using LoraReviewClock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kLoraReviewLifetime{7200};

// Reads and checks a chosen package file.
using LoraPackageInspector = std::function<Result<InspectedLoraPackage>(const std::filesystem::path&)>;

// The review's inspection: no publisher is trusted, so the package never reads as trusted.
Result<InspectedLoraPackage> inspect_untrusted_lora_package(const std::filesystem::path& path);

struct StableLoraPackage {
  InspectedLoraPackage package;
  ReviewedFileIdentity identity;  // read before the inspection, equal to the one read after
};

// The file's identity, the inspection, the identity again: their failures unchanged, and "The
// selected LoRA package changed during review. Choose it again." when the two identities differ
// (size, birth and modification times, inode or device).
Result<StableLoraPackage> inspect_lora_package_stable(const std::filesystem::path& path,
                                                      const LoraPackageInspector& inspect = inspect_untrusted_lora_package);

struct LoraPackageReview {
  std::filesystem::path package_path;  // as chosen
  InspectedLoraPackage package;
  LoraReviewClock::time_point stored_at;
  ReviewedFileIdentity file_identity;
};

class LoraPackageReviewStore {
 public:
  explicit LoraPackageReviewStore(std::function<LoraReviewClock::time_point()> now = LoraReviewClock::now)
      : now_(std::move(now)) {}

  // Discards every stored review, stores this one and returns its token: 64 lowercase
  // hexadecimal digits of 32 random bytes.
  Result<std::string> store_lora_package_review(std::filesystem::path package_path, InspectedLoraPackage package,
                                                ReviewedFileIdentity identity);

  // A copy of the review; it stays stored. "Choose the AI LoRA Package again." for a token that
  // is not 64 hexadecimal digits of either case; "The LoRA-package review expired. Choose it
  // again." when it is not stored (expired, replaced, or in another letter case). A review expires
  // once more than 7,200 s have passed since it was stored.
  Result<LoraPackageReview> take_lora_package_review(std::string_view token);

  // Drops the review of the token, if stored; a broken lock does nothing.
  void forget_lora_package_review(std::string_view token);

 private:
  using Reviews = std::map<std::string, LoraPackageReview, std::less<>>;

  std::function<LoraReviewClock::time_point()> now_;
  Guarded<Reviews> reviews_;
};

}  // namespace qor::app::loras
