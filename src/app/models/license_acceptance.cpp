/*
 * Records which package's licence was accepted and when, as a JSON file in the staging folder. The
 * text is built first, then written under a partial name, flushed and renamed, so the final name
 * does not appear with half-written content.
 */
#include "app/models/license_acceptance.hpp"

#include <chrono>

#include "core/json_value.hpp"
#include "core/json_writer.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/file_info.hpp"
#include "platform/files/files.hpp"

namespace qor::app::models {

std::string license_acceptance_text(const formats::model_bundle::Manifest& manifest, std::uint64_t accepted_at_unix) {
  json::Object record;
  record.push_back("schemaVersion", 1);
  record.push_back("packageId", manifest.package_id);
  record.push_back("packageVersion", manifest.package_version);
  record.push_back("publisherKeyId", manifest.publisher_key_id);
  record.push_back("license", manifest.license.to_json_value());
  record.push_back("acceptedAtUnix", accepted_at_unix);
  // Keys are sorted on output, so the order of the calls above does not affect the text.
  return json::to_pretty(json::Value(std::move(record)), json::KeyOrder::sorted);
}

Status write_model_license_acceptance(const std::filesystem::path& staging,
                                      const formats::model_bundle::Manifest& manifest) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A negative count would turn into a huge value in the unsigned cast below.
  if (since_epoch.count() < 0) return fail("The system clock is set before 1970.");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  const std::string text = license_acceptance_text(manifest, static_cast<std::uint64_t>(seconds));

  auto dir = platform::open_dir_nofollow(staging);
  if (!dir) return fail(dir.error().message);
  const std::string final_name = kLicenseAcceptanceFile;
  const std::string partial = final_name + ".partial";
  // Tested before the partial is created, because a rename would silently replace an existing
  // record.
  if (platform::stat_at(dir->get(), final_name)) return fail("Model staging already contains a license acceptance record.");
  auto file = platform::create_new_at(dir->get(), partial, 0644);
  if (!file) return fail(file.error().message);
  if (auto written = platform::write_all(file->get(), text); !written) return fail(written.error().message);
  // The flush must come before the rename; otherwise a crash could leave the final name on a file
  // whose bytes never reached the disk.
  if (auto flushed = platform::sync_fd(file->get()); !flushed) return fail(flushed.error().message);
  file->reset();
  if (auto renamed = platform::rename_at(dir->get(), partial, dir->get(), final_name); !renamed) {
    return fail(renamed.error().message);
  }
  return {};
}

}  // namespace qor::app::models
