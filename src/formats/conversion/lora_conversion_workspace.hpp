#pragma once
// One conversion's work folder in the conversion staging folder:
//   <staging "lora-conversion-staging">/<lora id>-<24 hexadecimal digits>/factors/
// written by the converter, and package-source/factors/ built here from hard links to the
// verified factor files. The folder is proved to be where it should be, with nothing on the way
// redirected, before anything is read from it, and a guard removes it when the conversion ends.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qor::formats {

// Whether name has the form of a conversion work folder of any LoRA: a valid LoRA id, "-" and 24
// hexadecimal digits.
bool is_conversion_work_folder_name(std::string_view name);

// The canonical conversion work folder that holds factor_folder, once factor_folder is proved to
// be "factors" in a work folder named for lora_id inside a "lora-conversion-staging" folder that
// is staging_folder itself, each of the three a real folder (not a link or mount point).
Result<std::filesystem::path> check_conversion_staging(const std::filesystem::path& factor_folder,
                                                       std::string_view lora_id,
                                                       const std::filesystem::path& staging_folder);

// Removes its work folder when it is dropped while still armed, so a failed or abandoned
// conversion leaves nothing behind.
class ConversionWorkspace {
 public:
  ConversionWorkspace(std::filesystem::path work_folder, std::string lora_id, std::filesystem::path staging_folder);
  ConversionWorkspace(ConversionWorkspace&& other) noexcept;
  ConversionWorkspace& operator=(ConversionWorkspace&& other) noexcept;
  ConversionWorkspace(const ConversionWorkspace&) = delete;
  ConversionWorkspace& operator=(const ConversionWorkspace&) = delete;
  ~ConversionWorkspace();

  const std::filesystem::path& work_folder() const { return work_folder_; }
  const std::string& lora_id() const { return lora_id_; }
  const std::filesystem::path& staging_folder() const { return staging_folder_; }
  bool armed() const { return armed_; }

 private:
  friend bool remove_conversion_workspace(ConversionWorkspace& workspace);

  std::filesystem::path work_folder_;
  std::string lora_id_;
  std::filesystem::path staging_folder_;
  bool armed_ = false;
};

// An armed guard of the work folder that check_conversion_staging proves.
Result<ConversionWorkspace> open_conversion_workspace(const std::filesystem::path& factor_folder,
                                                      std::string_view lora_id,
                                                      const std::filesystem::path& staging_folder);

// Proves the work folder again (it must still hold "factors" and be the same canonical folder),
// then removes it with everything in it, never following a link or entering a mount point. True
// (and disarmed) when it was removed; false leaves it, and the guard, as they are.
bool remove_conversion_workspace(ConversionWorkspace& workspace);

// Creates package-source/factors/ in the work folder (package-source must not exist yet) and links
// every entry of the factor folder into it by name. Returns the package source's path.
Result<std::filesystem::path> build_converted_package_source(const std::filesystem::path& factor_folder,
                                                             const std::filesystem::path& work_folder);

}  // namespace qor::formats
