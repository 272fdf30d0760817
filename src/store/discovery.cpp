#include "store/discovery.hpp"

#include <optional>

#include "platform/files/dirs.hpp"
#include "platform/threads/parallel_chunks.hpp"
#include "store/layout.hpp"

namespace qor::store {
namespace fs = std::filesystem;

namespace {

class Discovery {
 public:
  Discovery(const fs::path& store_root, const std::vector<TrustedPublisher>& trusted)
      : store_root_(store_root), trusted_(trusted) {}

  Result<DiscoveryResult> run() {
    const fs::path runtimes_path = store_root_ / kRuntimesDir;
    QOR_TRY(bool exists, path_exists(runtimes_path));
    if (!exists) return DiscoveryResult{};
    QOR_TRY(StorageDir runtimes, open_storage_directory(runtimes_path, "installed runtime directory"));
    QOR_TRY(std::vector<std::string> ids, list(runtimes));
    for (const auto& id : ids) {
      QOR_CHECK(count_entry());
      auto id_dir = open_storage_directory_at(runtimes, id, "runtime ID directory");
      if (!id_dir) {
        QOR_CHECK(listable(id_dir.error()));
        add_issue(runtimes / id, id_dir.error());
        continue;
      }
      QOR_CHECK(walk_versions(*id_dir));
    }
    prove_deployments();
    DiscoveryResult result;
    for (Found& found : found_) {
      if (found.issue) {
        result.issues.push_back(std::move(*found.issue));
      } else if (*found.proved) {
        result.deployments.push_back(std::move(*found.proved).value());
      } else {
        result.issues.push_back({std::move(found.path), found.proved->error().message});
      }
    }
    return result;
  }

 private:
  // What the walk met, in walk order: a folder that failed (an issue), or a deployment to prove.
  struct Found {
    fs::path path;
    std::optional<DiscoveryIssue> issue;
    std::optional<Result<VerifiedDeployment>> proved;
  };

  Status walk_versions(const StorageDir& id_dir) {
    QOR_TRY(std::vector<std::string> versions, list(id_dir));
    for (const auto& version : versions) {
      QOR_CHECK(count_entry());
      auto version_dir = open_storage_directory_at(id_dir, version, "runtime version directory");
      if (!version_dir) {
        QOR_CHECK(listable(version_dir.error()));
        add_issue(id_dir / version, version_dir.error());
        continue;
      }
      QOR_TRY(std::vector<std::string> installed, list(*version_dir));
      for (const auto& name : installed) {
        QOR_CHECK(count_entry());
        found_.push_back({*version_dir / name, std::nullopt, std::nullopt});
      }
    }
    return {};
  }

  // Every deployment the walk found, each proved on its own and several at once; the objects
  // they share are hashed once for all of them. Nothing a proof meets ends the discovery.
  void prove_deployments() {
    std::vector<std::size_t> deployments;
    for (std::size_t i = 0; i < found_.size(); ++i) {
      if (!found_[i].issue) deployments.push_back(i);
    }
    const std::size_t most = platform::thread_budget();
    (void)platform::run_chunks(
        deployments.size(), 1,
        [&](std::size_t begin, std::size_t end, std::size_t) {
          for (std::size_t k = begin; k < end; ++k) prove(found_[deployments[k]]);
        },
        platform::threads_for(deployments.size(), 1, most));
    // A proof that ended abnormally (out of memory) is made again here, where its failure is the
    // caller's as it would be without the workers.
    for (std::size_t i : deployments) {
      if (!found_[i].proved) prove(found_[i]);
    }
  }

  void prove(Found& found) {
    // The link counts a proof meets would be dropped with it: none are kept.
    found.proved = verify_installed_deployment(store_root_, found.path, trusted_, {.shared = &shared_});
  }

  Result<std::vector<std::string>> list(const StorageDir& dir) {
    auto names = platform::list_dir(dir.get());
    if (!names) return fail(io_error_at(names.error(), dir.path));
    return std::move(names).value();
  }

  // The directory rule's findings are messages and become issues; a folder that passed the rule
  // but cannot be opened cannot be listed, which ends discovery.
  static Status listable(const Error& error) {
    if (error.is(StoreErrorKind::io)) return fail(error);
    return {};
  }

  Status count_entry() {
    if (entries_ >= kDiscoveryEntryLimit) {
      return fail("runtime discovery exceeds " + std::to_string(kDiscoveryEntryLimit) + " namespace entries");
    }
    ++entries_;
    return {};
  }

  void add_issue(fs::path path, const Error& error) {
    found_.push_back({path, DiscoveryIssue{path, error.message}, std::nullopt});
  }

  const fs::path& store_root_;
  const std::vector<TrustedPublisher>& trusted_;
  std::vector<Found> found_;
  SharedVerification shared_;
  std::size_t entries_ = 0;
};

}  // namespace

Result<DiscoveryResult> discover_installed_runtimes(const fs::path& store_root,
                                                    const std::vector<TrustedPublisher>& trusted) {
  return Discovery(store_root, trusted).run();
}

}  // namespace qor::store
