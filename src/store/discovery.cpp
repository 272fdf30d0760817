#include "store/discovery.hpp"

#include "platform/dirs.hpp"
#include "store/layout.hpp"

namespace qor::store {
namespace fs = std::filesystem;

namespace {

class Discovery {
 public:
  Discovery(const fs::path& store_root, const std::vector<TrustedPublisher>& trusted)
      : store_root_(store_root), trusted_(trusted) {}

  StoreResult<DiscoveryResult> run() {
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
    return std::move(result_);
  }

 private:
  StoreStatus walk_versions(const StorageDir& id_dir) {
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
        const fs::path path = *version_dir / name;
        auto deployment = verify_installed_deployment(store_root_, path, trusted_, link_counts_, cache_);
        if (deployment) {
          result_.deployments.push_back(std::move(deployment).value());
        } else {
          add_issue(path, deployment.error());
        }
      }
    }
    return {};
  }

  StoreResult<std::vector<std::string>> list(const StorageDir& dir) {
    auto names = platform::list_dir(dir.get());
    if (!names) return fail(io_error_at(names.error(), dir.path));
    return std::move(names).value();
  }

  // The directory rule's findings are messages and become issues; a folder that passed the rule
  // but cannot be opened cannot be listed, which ends discovery.
  static StoreStatus listable(const StoreError& error) {
    if (error.kind == StoreError::Kind::io) return fail(error);
    return {};
  }

  StoreStatus count_entry() {
    if (entries_ >= kDiscoveryEntryLimit) {
      return store_fail("runtime discovery exceeds " + std::to_string(kDiscoveryEntryLimit) + " namespace entries");
    }
    ++entries_;
    return {};
  }

  void add_issue(fs::path path, const StoreError& error) { result_.issues.push_back({std::move(path), error.message()}); }

  const fs::path& store_root_;
  const std::vector<TrustedPublisher>& trusted_;
  DiscoveryResult result_;
  LinkCountMap link_counts_;
  VerificationCache cache_;
  std::size_t entries_ = 0;
};

}  // namespace

StoreResult<DiscoveryResult> discover_installed_runtimes(const fs::path& store_root,
                                                         const std::vector<TrustedPublisher>& trusted) {
  return Discovery(store_root, trusted).run();
}

}  // namespace qor::store
