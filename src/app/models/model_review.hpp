#pragma once
// Reviewing a model package before it can be installed: the user picks the file, it is inspected
// (signature, manifest, inventory, intake) between two reads of its identity, this build's support
// for it is decided, and the review is kept in memory under a random token for the install
// command, which inspects the same file again and requires it to match.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/models/reviewed_file.hpp"
#include "core/guarded.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"
#include "formats/model/model_package_check.hpp"
#include "platform/desktop/dialogs.hpp"

namespace qor::app::models {

using formats::model_bundle::InspectedModelPackage;
using ReviewClock = std::chrono::steady_clock;

inline constexpr std::size_t kMaxStoredReviews = 8;
inline constexpr std::chrono::seconds kReviewLifetime{7200};
inline constexpr std::string_view kReviewStoreUnavailable = "The private model-package review store is unavailable.";

struct ModelPackageReviewRecord {
  std::filesystem::path package_path;  // exactly as the dialog answered
  ReviewedFileIdentity identity;       // read before the inspection
  InspectedModelPackage package;
  ReviewClock::time_point created;
};

// The reviews of this process, at most eight and none older than two hours after each admission.
// Its lock is never held across file work.
class ModelPackageReviewStore {
 public:
  explicit ModelPackageReviewStore(std::function<ReviewClock::time_point()> now = ReviewClock::now)
      : now_(std::move(now)) {}

  // Purges expired reviews, evicts the oldest until fewer than eight remain, stores the record
  // under token and returns answer(record) built while the lock is held.
  Result<json::Value> admit(std::string token, ModelPackageReviewRecord record,
                            const std::function<json::Value(const ModelPackageReviewRecord&)>& answer);
  // A copy of the stored review; it stays stored. "Choose the AI Model Package again." for a
  // token that is not 64 hexadecimal digits, "The private model-package review expired. Choose it
  // again." for one not stored.
  Result<ModelPackageReviewRecord> take_model_package_review(std::string_view token);
  // Drops the review, if any; a broken lock does nothing.
  void forget_model_package_review(std::string_view token);

  ReviewClock::time_point now() const { return now_(); }
  void mark_broken() { reviews_.mark_broken(); }

 private:
  using Reviews = std::map<std::string, ModelPackageReviewRecord, std::less<>>;
  void purge(Reviews& reviews) const;

  std::function<ReviewClock::time_point()> now_;
  Guarded<Reviews> reviews_;
};

// The answer object of a stored review (keys in sorted order): dormant, incompatibleReason,
// installAllowed, manifest, manifestSha256, packageKind, publisherTrusted, reviewToken,
// runtimeSupported, signatureValid.
json::Value model_package_review_answer(const InspectedModelPackage& package, std::string_view token);

// Reads and checks a chosen package file; the review trusts no publisher.
using PackageInspector = std::function<Result<InspectedModelPackage>(const std::filesystem::path&)>;
Result<InspectedModelPackage> inspect_untrusted(const std::filesystem::path& path);

// The whole review: dialog, identity, inspection, identity again, storage. Nothing when the dialog
// was cancelled. Blocking; runs on a worker.
Result<std::optional<json::Value>> review_model_package(platform::Dialogs& dialogs, ModelPackageReviewStore& store,
                                                        const PackageInspector& inspect = inspect_untrusted);

// The command's body around review_model_package: a review that ends abnormally is "The model
// package picker stopped unexpectedly: " and why.
Result<json::Value> pick_model_bundle(platform::Dialogs& dialogs, ModelPackageReviewStore& store,
                                      const PackageInspector& inspect = inspect_untrusted);

}  // namespace qor::app::models
