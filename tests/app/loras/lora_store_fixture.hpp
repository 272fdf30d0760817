#pragma once
// A prepared managed LoRA root below a temporary folder (itself resolved, as the data root is),
// with signed installations planted in it and pictures of what was planted.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/loras/managed_entries.hpp"
#include "formats/lora_installed_fixture.hpp"
#include "formats/lora_package_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_picture.hpp"

namespace qor::test {

struct LoraStore {
  TempDir dir;
  std::filesystem::path base = std::filesystem::canonical(dir.path());
  std::filesystem::path root;

  LoraStore() {
    auto prepared = app::loras::prepare_managed_lora_root(base / "data/managed-loras");
    EXPECT_TRUE(prepared) << prepared.error().message;
    root = prepared.value_or(base / "data/managed-loras");
  }

  std::filesystem::path operator/(std::string_view name) const { return root / name; }

  // Writes the package's installation under name; a file name of none gives a schema-1 receipt.
  void install(std::string_view name, const LoraPackageFixture& package,
               const std::optional<std::string>& file_name) const {
    write_installed_lora(root / name, package, file_name);
  }

  // One payload file changed, so the folder no longer verifies while its receipt still reads.
  void damage(std::string_view name) const { write_installed_file(root / name / "factors/0.a.fp16", "damaged"); }

  app::loras::ManagedLoraRoot open() const {
    auto opened = app::loras::managed_lora_storage_path(root);
    EXPECT_TRUE(opened) << opened.error().message;
    return std::move(opened).value();
  }

  TreePicture picture(std::string_view name) const { return picture_of(root / name); }
  std::set<std::string> names() const { return names_in(root); }
};

// Where the publication tests stage the "ink" installation, and its package's file name.
inline constexpr std::string_view kStaging = ".staging-ink-7";
inline const std::optional<std::string> kInkFile = std::string("ink.qorlora");

// A store that remembers each planted tree by a label, to compare with what a name holds later.
struct PlantedStore {
  LoraStore store;
  std::map<std::string, TreePicture> pictures;

  void plant(const std::string& label, std::string_view name, const LoraPackageFixture& package,
             const std::optional<std::string>& file_name) {
    store.install(name, package, file_name);
    pictures[label] = store.picture(name);
  }
  // Planted, then one payload file changed.
  void plant_damaged(const std::string& label, std::string_view name, const LoraPackageFixture& package,
                     const std::optional<std::string>& file_name) {
    store.install(name, package, file_name);
    store.damage(name);
    pictures[label] = store.picture(name);
  }
  // Anything else, remembered as it stands.
  void remember(const std::string& label, std::string_view name) { pictures[label] = store.picture(name); }
};

}  // namespace qor::test
