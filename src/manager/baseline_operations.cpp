/*
 * Installs a set of runtimes as one baseline, either from separate package files or from one
 * consolidated bundle. Both entry points check the request, extract into staging, check the
 * manifests, publish everything in a single batch and then hand the outcomes to activate_baseline.
 * The activation order must name exactly the manifests being installed. For separate packages that
 * is settled before extraction; for a bundle it can only be settled afterwards, once its receipts
 * have been read. Failures return early, so publication starts only after all runtimes have
 * passed.
 */
#include <set>
#include <string_view>
#include <vector>

#include "core/path_text.hpp"
#include "core/sha256.hpp"
#include "formats/baseline/baseline_bundle.hpp"
#include "formats/baseline/baseline_index.hpp"
#include "manager/install_steps.hpp"
#include "manager/operations.hpp"
#include "manager/request_path.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/files.hpp"
#include "platform/step_hook.hpp"

namespace qor::manager {

namespace {

// Taken from the bundle format's receipt limit, so that a baseline given as separate packages is
// held to the same size as one given as a bundle.
inline constexpr std::size_t kMaxBaselineRuntimes = formats::kMaxBaselineReceipts;

Error invalid(std::string text) { return invalid_request(std::move(text)); }

// The last name of a package path; none for "/" or a path ending in "..".
std::optional<std::string_view> package_name(std::string_view path) {
  // The parts are views, so the returned name may outlive this vector but not the text behind
  // path.
  std::vector<std::string_view> parts = path_components(path);
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  return parts.back();
}

// Every entry a manifest digest, none twice; returns them as a set.
Result<std::set<std::string>> check_activation_order(const std::vector<std::string>& activation_order) {
  std::set<std::string> seen;
  for (const std::string& sha : activation_order) {
    QOR_CHECK(check_manifest_sha256(sha));
    // insert reports false for a digest already in the set. On success the set therefore has as
    // many members as the list, which lets callers compare sets without losing a repeated entry.
    if (!seen.insert(sha).second) return fail(invalid("baseline activation order contains a duplicate"));
  }
  return seen;
}

// Hands the whole batch to the store in one call instead of publishing runtime by runtime, and
// turns a store error into the manager's own error kind. Both install functions go through here
// before they activate.
Result<std::vector<store::PublicationOutcome>> publish_batch(const ManagerContext& context,
                                                             const std::vector<store::RuntimeToPublish>& batch) {
  auto published = store::publish_runtime_batch(context.store_root, batch);
  if (!published) return fail(store_failed(published.error()));
  return std::move(*published);
}

// The baseline file, opened once without following a link, and the lowercase hex SHA-256 of its
// whole content streamed from that descriptor. The extraction reads the same descriptor, so what
// is installed is what was hashed even when the name is pointed at another file in between.
struct HashedFile {
  platform::UniqueFd fd;
  std::string sha256;
};

// Opens the parent folder first and then the file by name relative to that folder's descriptor.
// The parent is needed only until the file is open; the file's descriptor moves into the result,
// so the caller owns it and can read on without looking the name up again.
Result<HashedFile> open_hashed(const std::filesystem::path& path) {
  auto parent = platform::open_parent(path);
  if (!parent) return fail(io_failed(parent.error()));
  auto file = platform::open_regular_at(parent->fd.get(), parent->name);
  if (!file) return fail(io_failed(file.error()));
  auto digest = sha256_fd(file->fd.get(), kSha256DefaultChunk);
  if (!digest) return fail(io_failed(digest.error()));
  return HashedFile{std::move(file->fd), digest->hex()};
}

}  // namespace

// Installs one package file per runtime. The request is checked completely before staging is
// prepared, each package is then extracted and checked in list order, and publication waits until
// the last one has passed.
OperationResult install_baseline(const ManagerContext& context, const std::vector<BaselinePackageInput>& packages,
                                 const std::vector<std::string>& activation_order, std::string_view operation,
                                 ProgressWriter& writer) {
  if (packages.empty() || packages.size() > kMaxBaselineRuntimes) {
    return fail(invalid("baseline package count must be between 1 and " + std::to_string(kMaxBaselineRuntimes)));
  }
  // Equal counts, no duplicates on either side and equal sets together make the order a
  // permutation of the packages. For packages A, B, C the order C, A, B passes; A, B fails here,
  // A, A, B fails as a duplicate, and A, B, D fails in the set comparison.
  if (activation_order.size() != packages.size()) {
    return fail(invalid("baseline activation order must contain every package exactly once"));
  }
  std::vector<std::filesystem::path> paths;
  // Keyed by path components instead of raw text, so two spellings that split into the same
  // components count as one package. The views point into the caller's package strings, which
  // outlive this set.
  std::set<std::vector<std::string_view>> seen_paths;
  std::set<std::string> expected;
  for (const BaselinePackageInput& package : packages) {
    QOR_TRY(std::filesystem::path path, validate_request_path(package.package_path, "runtime package path"));
    QOR_CHECK(check_manifest_sha256(package.expected_manifest_sha256));
    // Either repetition is refused: the same path twice, or two different paths that expect the
    // same manifest.
    if (!seen_paths.insert(path_components(package.package_path)).second ||
        !expected.insert(package.expected_manifest_sha256).second) {
      return fail(invalid("baseline package list contains a duplicate"));
    }
    paths.push_back(std::move(path));
  }
  QOR_TRY(std::set<std::string> ordered, check_activation_order(activation_order));
  if (ordered != expected) return fail(invalid("baseline activation order does not match the package set"));

  // Comes after the request checks, so a malformed list or order is refused before any staging is
  // prepared.
  QOR_TRY(std::filesystem::path staging, prepare_extraction_staging(context));
  const std::string count = std::to_string(packages.size());
  std::vector<formats::ExtractedRuntimePackage> extracted;
  extracted.reserve(packages.size());
  for (std::size_t i = 0; i < packages.size(); ++i) {
    // The name serves only the progress text, but a path that yields none still ends the
    // installation.
    auto name = package_name(packages[i].package_path);
    if (!name) return fail(invalid("runtime package name is invalid"));
    // The index is shown counting from one: the second of three packages, with last name a.pkg,
    // gives "Runtime 2 of 3 (a.pkg)".
    const std::string prefix = "Runtime " + std::to_string(i + 1) + " of " + count + " (" + std::string(*name) + ")";
    QOR_CHECK(emit_progress(writer, operation, "verify", prefix + ": Checking Signed Package Identity"));
    QOR_CHECK(emit_progress(writer, operation, "extract", prefix + ": Verifying And Extracting Runtime To Private Staging"));
    QOR_TRY(formats::ExtractedRuntimePackage runtime,
            extract_reviewed_package(context, paths[i], packages[i].expected_manifest_sha256, staging));
    // Checked straight after each extraction, so a runtime that cannot be installed stops the loop
    // before the next package is unpacked and while nothing has been published.
    QOR_CHECK(check_installable(context, runtime.authenticated.manifest));
    extracted.push_back(std::move(runtime));
  }

  QOR_CHECK(emit_progress(writer, operation, "publish", "Publishing " + count + " Verified Runtimes As One Prepared Baseline"));
  std::vector<store::RuntimeToPublish> batch;
  batch.reserve(extracted.size());
  // The batch refers to staging folders by path, so extracted has to stay alive until
  // publish_batch has returned. The batch follows package order; the activation order matters only
  // in the last call.
  for (const auto& runtime : extracted) {
    batch.push_back({runtime.authenticated, runtime.payload_file_count, runtime.staging.path(), store::SourceUse::take});
  }
  QOR_TRY(std::vector<store::PublicationOutcome> published, publish_batch(context, batch));
  return activate_baseline(context, published, activation_order, operation, writer);
}

// Installs all runtimes held in one bundle file. The request carries no package list, so the
// activation order doubles as the statement of which receipts the bundle must contain.
OperationResult install_baseline_bundle(const ManagerContext& context, const std::string& baseline_path,
                                        const std::string& expected_baseline_sha256,
                                        const std::vector<std::string>& activation_order, std::string_view operation,
                                        ProgressWriter& writer) {
  QOR_TRY(std::filesystem::path path, validate_request_path(baseline_path, "runtime baseline path"));
  QOR_CHECK(check_manifest_sha256(expected_baseline_sha256));
  // Only the count and the form of the entries can be judged at this point, because the receipts
  // to compare them with are still inside the bundle.
  if (activation_order.empty() || activation_order.size() > kMaxBaselineRuntimes) {
    return fail(invalid("baseline activation count must be between 1 and " + std::to_string(kMaxBaselineRuntimes)));
  }
  QOR_TRY(std::set<std::string> ordered, check_activation_order(activation_order));

  QOR_CHECK(emit_progress(writer, operation, "verify", "Checking Consolidated Baseline Identity"));
  QOR_TRY(HashedFile baseline, open_hashed(path));
  // A plain text comparison with lowercase hex. It comes before extraction, so a file with other
  // content is never unpacked.
  if (baseline.sha256 != expected_baseline_sha256) {
    return fail(invalid("runtime baseline identity changed after installer review"));
  }
  platform::step_reached("baseline.hashed");

  QOR_TRY(std::filesystem::path staging, prepare_extraction_staging(context));
  QOR_CHECK(emit_baseline_progress(writer, operation, "extract",
                                   "Verifying Signed Receipts And Extracting Unique Runtime Objects"));
  // The descriptor is moved into the extraction, so baseline.fd must not be used after this call.
  auto extracted = formats::extract_baseline_objects(std::move(baseline.fd), context.trusted_publishers, staging);
  if (!extracted) return fail(verification_failed(extracted.error()));
  // Compared as sets, so the order of receipts inside the bundle is irrelevant, while a missing or
  // an additional manifest refuses the whole baseline.
  std::set<std::string> receipts;
  for (const auto& receipt : extracted->authenticated_receipts) receipts.insert(receipt.manifest_sha256);
  if (receipts != ordered) {
    return fail(invalid("runtime baseline signed receipt set does not match the installer baseline"));
  }
  // Goes over all receipts before any runtime is staged, so one runtime that cannot be installed
  // stops the baseline as a whole. It must also precede the next call, which consumes extracted.
  for (const auto& receipt : extracted->authenticated_receipts) QOR_CHECK(check_installable(context, receipt.manifest));
  auto staged = formats::stage_baseline_runtimes(std::move(*extracted));
  if (!staged) return fail(verification_failed(staged.error()));

  QOR_CHECK(emit_baseline_progress(writer, operation, "publish",
                                   "Publishing " + std::to_string(staged->size()) +
                                       " Verified Runtimes From One Consolidated Baseline"));
  // As with separate packages, the entries carry paths into folders held by staged, which must
  // live until the batch is published.
  std::vector<store::RuntimeToPublish> batch;
  batch.reserve(staged->size());
  for (const auto& runtime : *staged) {
    batch.push_back(
        {runtime.authenticated, runtime.payload_file_count, runtime.runtime_directory.path(), store::SourceUse::take});
  }
  QOR_TRY(std::vector<store::PublicationOutcome> published, publish_batch(context, batch));
  return activate_baseline(context, published, activation_order, operation, writer);
}

}  // namespace qor::manager
