/*
 * Turns a package file picked by the user into a stored review and the answer the page receives.
 * pick_model_bundle wraps review_model_package, which inspects the file between two identity
 * reads, draws a token and passes the record to ModelPackageReviewStore::admit. That token is the
 * key for taking or forgetting the review later. The map of reviews is reached under the store's
 * lock, which is taken only after the file work is done.
 */
#include "app/models/model_review.hpp"

#include <algorithm>

#include "app/models/package_kind.hpp"
#include "core/exception_text.hpp"
#include "core/random.hpp"
#include "formats/model/model_support.hpp"

namespace qor::app::models {
namespace {

namespace mb = formats::model_bundle;

// Accepts both letter cases, but the map lookup compares exactly: a token respelled in the other
// case passes here and is then not found.
bool is_hex_token(std::string_view token) {
  return token.size() == 64 && std::all_of(token.begin(), token.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

// The caller must hold the lock, since this erases from the map it is given. The clock is read
// once, so all entries are judged at the same moment: a review created at 1000 s is kept at 8200 s
// and dropped at 8201 s.
void ModelPackageReviewStore::purge(Reviews& reviews) const {
  const auto now = now_();
  std::erase_if(reviews, [&](const auto& entry) {
    // A clock that went backwards counts as age zero; exactly two hours is still valid.
    return now > entry.second.created && now - entry.second.created > kReviewLifetime;
  });
}

Result<json::Value> ModelPackageReviewStore::admit(
    std::string token, ModelPackageReviewRecord record,
    const std::function<json::Value(const ModelPackageReviewRecord&)>& answer) {
  auto reviews = reviews_.lock();
  if (!reviews) return fail(std::string(kReviewStoreUnavailable));
  Reviews& held = **reviews;
  purge(held);
  // Room is made before the insertion, so eight held reviews become seven and the new one makes
  // eight again. An evicted review may be well under two hours old; its token is then answered as
  // expired.
  while (held.size() >= kMaxStoredReviews) {
    auto oldest = std::min_element(held.begin(), held.end(), [](const auto& a, const auto& b) {
      return a.second.created < b.second.created;
    });
    held.erase(oldest);
  }
  auto [at, inserted] = held.insert_or_assign(std::move(token), std::move(record));
  (void)inserted;
  // The record is a reference into the map, so the answer is built before the lock goes; after
  // that, another admission could evict it.
  return answer(at->second);
}

Result<ModelPackageReviewRecord> ModelPackageReviewStore::take_model_package_review(std::string_view token) {
  if (!is_hex_token(token)) return fail("Choose the AI Model Package again.");
  auto reviews = reviews_.lock();
  if (!reviews) return fail(std::string(kReviewStoreUnavailable));
  // Purging before the lookup gives an expired review the same answer as an unknown token, even if
  // no admission has happened since it expired.
  purge(**reviews);
  auto it = (*reviews)->find(token);
  if (it == (*reviews)->end()) return fail("The private model-package review expired. Choose it again.");
  return it->second;
}

// The token's form is not checked, because a malformed one simply matches no key.
void ModelPackageReviewStore::forget_model_package_review(std::string_view token) {
  auto reviews = reviews_.lock();
  if (!reviews) return;
  auto it = (*reviews)->find(token);
  if (it != (*reviews)->end()) (*reviews)->erase(it);
}

// A supported runtime that fails its qualification is neither runtime_supported nor dormant, so
// installing is not allowed. An unsupported runtime in a utility or control package is dormant: it
// may be installed although it cannot run yet. Video packages are refused in either case.
json::Value model_package_review_answer(const InspectedModelPackage& package, std::string_view token) {
  const mb::Manifest& manifest = package.manifest;
  const bool supported = mb::is_app_supported_model_package(manifest.runtime.id, manifest.runtime.version);
  std::optional<std::string> qualification_error;
  if (supported) {
    if (auto gate = mb::check_zimage_qairt249_qualification(manifest); !gate) qualification_error = gate.error().message;
  }
  const bool is_video = package.package_kind() == "video";
  const bool dormant = !supported && mb::is_utility_or_control_kind(package.package_kind());
  const bool runtime_supported = supported && !qualification_error && !is_video;
  json::Value reason = nullptr;
  if (!runtime_supported) {
    // The order picks one reason when several apply: a video package that also fails its
    // qualification is reported as video.
    if (is_video) reason = "Video workflows are unavailable in this hardware release.";
    else if (qualification_error) reason = *qualification_error;
    else if (dormant) {
      reason = manifest.name + " can be installed now. It will remain unavailable until an app update supplies its "
                               "signed runtime.";
    } else {
      reason = mb::unsupported_runtime_message(manifest);
    }
  }
  json::Object out;
  out.push_back("dormant", dormant);
  out.push_back("incompatibleReason", std::move(reason));
  // The video test matters only for a dormant package, since runtime_supported already excludes
  // video.
  out.push_back("installAllowed", (runtime_supported || dormant) && !is_video);
  out.push_back("manifest", manifest.to_json_value());
  out.push_back("manifestSha256", package.manifest_sha256());
  out.push_back("packageKind", package.package_kind());
  out.push_back("publisherTrusted", package.publisher_trusted);
  out.push_back("reviewToken", std::string(token));
  out.push_back("runtimeSupported", runtime_supported);
  out.push_back("signatureValid", true);
  return json::Value(std::move(out));
}

Result<InspectedModelPackage> inspect_untrusted(const std::filesystem::path& path) {
  return mb::inspect_model_package(path, mb::TrustedPublisherSet{});
}

Result<std::optional<json::Value>> review_model_package(platform::Dialogs& dialogs, ModelPackageReviewStore& store,
                                                        const PackageInspector& inspect) {
  platform::FileDialogRequest request;
  request.title = "Choose AI Model Package";
  request.filters = {{"AI Model Package", {"qormodel"}}};
  QOR_TRY(std::optional<std::filesystem::path> chosen, dialogs.open_file(request));
  // Cancelling is a success with no value, which pick_model_bundle turns into a JSON null instead
  // of an error.
  if (!chosen) return std::optional<json::Value>();
  const std::filesystem::path path = *chosen;

  // Read before the inspection so that a file replaced meanwhile differs from the second read.
  // This is also the identity the record keeps.
  QOR_TRY(ReviewedFileIdentity before, open_reviewed_package_file(path));
  Result<InspectedModelPackage> inspected = inspect(path);
  if (!inspected) {
    // A package of another kind fails as a model package in the words of the archive; the user
    // is told what the file is and where it installs instead.
    if (auto other = other_package_kind_message(path, WantedPackage::model)) {
      return fail(Error(*other).caused_by(std::move(inspected).error()));
    }
    return fail(std::move(inspected).error());
  }
  InspectedModelPackage package = std::move(inspected).value();
  QOR_TRY(ReviewedFileIdentity after, open_reviewed_package_file(path));
  // Compared before a token is drawn or anything is stored, so a changed file leaves no review
  // behind.
  if (after != before) return fail("The selected model package changed during review. Choose it again.");

  QOR_TRY(std::string token, random_hex_token(32));
  // The creation time is taken here, so time spent in the dialog and the inspection does not count
  // against the review's two hours.
  ModelPackageReviewRecord record{path, before, std::move(package), store.now()};
  // The token is copied into admit, not moved, because the lambda reads the same variable by
  // reference when it builds the answer.
  QOR_TRY(json::Value answer, store.admit(token, std::move(record), [&](const ModelPackageReviewRecord& stored) {
    return model_package_review_answer(stored.package, token);
  }));
  return std::optional<json::Value>(std::move(answer));
}

Result<json::Value> pick_model_bundle(platform::Dialogs& dialogs, ModelPackageReviewStore& store,
                                      const PackageInspector& inspect) {
  return run_catching("The model package picker stopped unexpectedly: ", [&]() -> Result<json::Value> {
    QOR_TRY(std::optional<json::Value> review, review_model_package(dialogs, store, inspect));
    if (!review) return json::Value(nullptr);
    return std::move(review).value();
  });
}

}  // namespace qor::app::models
