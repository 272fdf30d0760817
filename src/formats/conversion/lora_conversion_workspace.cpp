/*
 * Guards the temporary folder of a LoRA conversion and prepares a package source inside it. The
 * expected layout is lora-conversion-staging, then a work folder named after the LoRA, then
 * factors. check_conversion_staging proves that layout against the caller's staging root; opening
 * a workspace and removing it both depend on it. A ConversionWorkspace owns the removal of its
 * work folder, and its armed flag makes sure that only one object holds that duty.
 * build_converted_package_source then links the factors into a fresh folder beside them.
 */
#include "formats/conversion/lora_conversion_workspace.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/file_info.hpp"
#include "platform/files/files.hpp"

namespace qor::formats {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStagingName = "lora-conversion-staging";
constexpr std::string_view kFactorsName = "factors";
constexpr std::string_view kPackageSourceName = "package-source";
constexpr std::size_t kWorkSuffixDigits = 24;

// The path without trailing separators, so that its last component is its name.
fs::path without_trailing_slashes(const fs::path& path) {
  // For "/a/factors/" filename() would be empty and parent_path() would be "/a/factors", shifting
  // each level of the layout check by one. A lone "/" is kept.
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Works on the raw text, before parent_path() is used: that call only cuts text, so with ".." in
// the path the levels it yields would not be the real folders.
bool has_dot_component(const fs::path& path) {
  const std::string& text = path.native();
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t stop = text.find('/', start);
    if (stop == std::string::npos) stop = text.size();
    const std::string_view part(text.data() + start, stop - start);
    if (part == "." || part == "..") return true;
    start = stop + 1;
  }
  return false;
}

// A path with a last component that is not the root: "factors" has the parent "", "/" none.
bool has_parent(const fs::path& path) { return path.has_relative_path(); }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// For the id "my-lora" the name has 7 + 1 + 24 = 32 bytes: the id, "-" and 24 hex digits. The
// length is tested first, which keeps the index and substr below in range.
bool is_work_folder_name(std::string_view name, std::string_view lora_id) {
  if (!is_valid_utf8(name) || name.size() != lora_id.size() + 1 + kWorkSuffixDigits) return false;
  if (!name.starts_with(lora_id) || name[lora_id.size()] != '-') return false;
  const std::string_view digits = name.substr(lora_id.size() + 1);
  return std::all_of(digits.begin(), digits.end(), is_hex_digit);
}

// Resolves links and needs an existing path; any failure becomes an empty result so that each
// caller can give its own message.
std::optional<fs::path> canonical_of(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

}  // namespace

bool is_conversion_work_folder_name(std::string_view name) {
  // The shortest form is a one-character id, "-" and 24 digits, 26 in total. This also keeps the
  // subtraction below from wrapping.
  if (name.size() < kWorkSuffixDigits + 2) return false;
  // The id is cut by length from the end, because it may contain "-" itself and the first one need
  // not be the separator.
  const std::string_view lora_id = name.substr(0, name.size() - kWorkSuffixDigits - 1);
  return is_kebab_id(lora_id, 64) && is_work_folder_name(name, lora_id);
}

// Goes from text to disk: first the names of the three levels, then each folder's type, last the
// resolved paths. It returns the resolved work folder, which later calls compare against.
Result<fs::path> check_conversion_staging(const fs::path& factor_folder, std::string_view lora_id,
                                          const fs::path& staging_folder) {
  if (has_dot_component(factor_folder)) return fail("The converted LoRA staging path is not normalized.");
  const fs::path factors = without_trailing_slashes(factor_folder);
  if (!has_parent(factors)) return fail("The converted LoRA staging layout is invalid.");
  const fs::path work = factors.parent_path();
  if (!has_parent(work)) return fail("The converted LoRA staging layout is invalid.");
  const fs::path staging = work.parent_path();
  if (!is_work_folder_name(work.filename().native(), lora_id)) {
    return fail("The converted LoRA staging identity is invalid.");
  }
  if (factors.filename().native() != kFactorsName || !has_parent(staging) || staging.filename().native() != kStagingName) {
    return fail("The converted LoRA staging layout is outside the app namespace.");
  }
  // Each level is tested by itself, since a redirected staging or work folder would move
  // everything below it as well.
  for (const fs::path* folder : {&staging, &work, &factors}) {
    auto info = platform::stat_path(*folder);
    if (!info) return fail("The converted LoRA staging directory is missing.");
    if (!info->is_directory() || info->redirected()) {
      return fail("The converted LoRA staging directory is redirected or unsafe.");
    }
  }
  const std::optional<fs::path> canonical_factors = canonical_of(factors);
  if (!canonical_factors) return fail("The converted LoRA factor directory is invalid.");
  const std::optional<fs::path> canonical_work = canonical_of(work);
  if (!canonical_work) return fail("The converted LoRA staging directory is invalid.");
  const std::optional<fs::path> canonical_staging = canonical_of(staging_folder);
  if (!canonical_staging) return fail("The trusted LoRA staging root is unavailable.");
  // Matching names prove nothing about the place: a folder of the right name could lie elsewhere.
  // The resolved paths must be direct children of each other, up to the staging root the caller
  // passed.
  if (canonical_factors->parent_path() != *canonical_work || canonical_work->parent_path() != *canonical_staging) {
    return fail("The converted LoRA factor directory escaped its staging directory.");
  }
  return *canonical_work;
}

ConversionWorkspace::ConversionWorkspace(fs::path work_folder, std::string lora_id, fs::path staging_folder)
    : work_folder_(std::move(work_folder)),
      lora_id_(std::move(lora_id)),
      staging_folder_(std::move(staging_folder)),
      armed_(true) {}

// Disarms the source, so the folder is not removed when the moved-from object is destroyed.
ConversionWorkspace::ConversionWorkspace(ConversionWorkspace&& other) noexcept
    : work_folder_(std::move(other.work_folder_)),
      lora_id_(std::move(other.lora_id_)),
      staging_folder_(std::move(other.staging_folder_)),
      armed_(std::exchange(other.armed_, false)) {}

ConversionWorkspace& ConversionWorkspace::operator=(ConversionWorkspace&& other) noexcept {
  // Without this test, assigning an object to itself would delete the folder it still owns.
  if (this != &other) {
    // The folder held so far would lose its owner here, so it is removed first. A failure is
    // dropped, as in the destructor, because neither can report it.
    if (armed_) (void)remove_conversion_workspace(*this);
    work_folder_ = std::move(other.work_folder_);
    lora_id_ = std::move(other.lora_id_);
    staging_folder_ = std::move(other.staging_folder_);
    armed_ = std::exchange(other.armed_, false);
  }
  return *this;
}

ConversionWorkspace::~ConversionWorkspace() {
  if (armed_) (void)remove_conversion_workspace(*this);
}

Result<ConversionWorkspace> open_conversion_workspace(const fs::path& factor_folder, std::string_view lora_id,
                                                      const fs::path& staging_folder) {
  QOR_TRY(fs::path work, check_conversion_staging(factor_folder, lora_id, staging_folder));
  return ConversionWorkspace(std::move(work), std::string(lora_id), staging_folder);
}

bool remove_conversion_workspace(ConversionWorkspace& workspace) {
  // The layout is proved again right before deletion, since the folders may have changed after
  // opening. A result other than the stored path stops the removal.
  auto checked =
      check_conversion_staging(workspace.work_folder_ / kFactorsName, workspace.lora_id_, workspace.staging_folder_);
  if (!checked || *checked != workspace.work_folder_) return false;
  // Links are removed, never followed, and a mount point below stops the removal.
  if (!platform::remove_tree(workspace.work_folder_)) return false;
  // Only a completed removal disarms. After a failure the object stays armed, and its destructor
  // tries once more.
  workspace.armed_ = false;
  return true;
}

// Builds package-source/factors inside the work folder from hard links, so no factor is copied. An
// early return leaves what was already made; it lies in the work folder and goes when that is
// removed.
Result<fs::path> build_converted_package_source(const fs::path& factor_folder, const fs::path& work_folder) {
  const std::optional<fs::path> factors = canonical_of(factor_folder);
  if (!factors) return fail("The converted LoRA factor directory is invalid.");
  const std::optional<fs::path> work = canonical_of(work_folder);
  if (!work) return fail("The converted LoRA staging directory is invalid.");
  if (factors->parent_path() != *work || factors->filename().native() != kFactorsName) {
    return fail("The converted LoRA package source escaped its verified staging directory.");
  }

  const std::string cannot_create = "Could not create the confined LoRA package source: ";
  auto work_dir = platform::open_dir_nofollow(*work);
  if (!work_dir) return fail(cannot_create + work_dir.error().message);
  bool created = false;
  auto source = platform::make_dir_at(work_dir->get(), kPackageSourceName, 0700, &created);
  if (!source) return fail(cannot_create + source.error().message);
  // An existing package-source is refused rather than reused, as its old content would end up in
  // the package. A second call for the same work folder therefore fails.
  if (!created) return fail(cannot_create + platform::os_error(EEXIST).message);
  auto linked = platform::make_dir_at(source->get(), kFactorsName, 0700);
  if (!linked) return fail("Could not create the confined LoRA factor package directory: " + linked.error().message);

  // The factor folder is opened below the folder just proved, never through the path again.
  const std::string cannot_read = "Could not read the verified LoRA factors: ";
  auto from = platform::open_dir_at(work_dir->get(), kFactorsName);
  if (!from) return fail(cannot_read + from.error().message);
  auto names = platform::list_dir(from->get());
  if (!names) return fail(cannot_read + names.error().message);
  for (const std::string& name : *names) {
    auto info = platform::describe_at(from->get(), name);
    if (!info) return fail("Could not inspect a verified LoRA factor: " + info.error().message);
    // Only plain files are accepted: a subfolder or a link among the factors ends the whole build
    // instead of being skipped.
    if (!info->is_regular() || info->redirected()) {
      return fail("The verified LoRA factor source contains an unsafe entry.");
    }
    // Both names are relative to open descriptors, so the link lands in the folder created above
    // even if a path leading there is changed meanwhile.
    if (auto bound = platform::link_at(from->get(), name, linked->get(), name); !bound) {
      return fail("Could not bind a verified LoRA factor into the package source: " + bound.error().message);
    }
  }
  return *work / kPackageSourceName;
}

}  // namespace qor::formats
