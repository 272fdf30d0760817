#pragma once
// A signed model package written and inspected for each test, the progress it reports, and small
// file helpers for the folders an install makes.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "formats/model/model_entry_hash.hpp"
#include "formats/model/model_package_check.hpp"
#include "formats/model_package_fixture.hpp"
#include "support/temp_dir.hpp"

namespace qor::test {

namespace fs = std::filesystem;

inline constexpr const char* kCancelled = "Model installation was cancelled.";

// Every (done, total) pair a step reported.
struct ProgressLog {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;

  formats::model_bundle::InstallProgress callback() {
    return [this](std::uint64_t done, std::uint64_t total) -> Status {
      reports.emplace_back(done, total);
      return {};
    };
  }
  std::pair<std::uint64_t, std::uint64_t> first() const { return reports.front(); }
  std::pair<std::uint64_t, std::uint64_t> last() const { return reports.back(); }
};

// The fixture package (intake, weights, licence) written to a file and inspected with its
// publisher trusted.
class InstallFixture {
 public:
  ModelPackageFixture package;
  TempDir dir;

  fs::path package_path() const { return dir / "fixture.qormodel"; }
  fs::path staging() const { return dir / "managed-models/.staging-fixture-model-1"; }

  // Writes the package as it stands and inspects it.
  formats::model_bundle::InspectedModelPackage inspect() {
    write_package(package.entries());
    auto inspected = formats::model_bundle::inspect_model_package(package_path(), {package.manifest.publisher_key_id});
    if (!inspected) throw std::runtime_error(inspected.error().message);
    return std::move(inspected).value();
  }

  // Replaces the package file with other entries (after an inspection, as a swapped file would).
  void write_package(const std::vector<ForgeEntry>& entries) const {
    fs::remove(package_path());
    dir.write("fixture.qormodel", forge_zip(entries));
  }

  std::uint64_t total_bytes() const {
    std::uint64_t total = 0;
    for (const auto& f : package.manifest.files) total += f.size;
    return total;
  }
};

inline ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

inline nlink_t links_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
}

inline bool exists_no_follow(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }

// Every file below root as "/"-separated paths, sorted.
inline std::vector<std::string> files_below(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_directory()) out.push_back(fs::relative(it->path(), root).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qor::test
