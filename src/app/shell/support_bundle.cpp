/*
 * Exports the support diagnostics as a ZIP and serves the two support commands. An export collects
 * the document first, then shows the save dialog, and touches the disk last, so a failed
 * collection ends before the user is asked anything. The archive is written under a temporary name
 * and renamed into place; the descriptor that wrote it is handed back, so size and hash describe
 * that very file and not whatever holds the name by then.
 */
#include "app/shell/support_bundle.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/exception_text.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/file_info.hpp"
#include "platform/files/files.hpp"
#include "platform/zip/zip_writer.hpp"

namespace qor::app::shell {
namespace {

namespace fs = std::filesystem;

// The epoch lies before 1980 in every time zone, and the writer keeps DOS times to the format's
// years: both entries read 1980-01-01 00:00:00 wherever the bundle is written.
constexpr platform::ZipEntryOptions kEntryOptions{platform::ZipMethod::stored, 0, 0600};

// Any stat failure counts as absent, a dangling link included. This check gives a clearer message,
// not the guarantee: creating the temporary as a new file is what refuses an existing name.
bool exists_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_directory_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The order matters: finish completes the archive, so the flush has to come after it, and the
// caller renames only when all of this succeeded.
Status write_entries(int fd, const json::Value& document) {
  QOR_TRY(platform::ZipWriter zip, platform::ZipWriter::create(fd));
  QOR_CHECK(zip.add_bytes("diagnostics.json", json::to_pretty(document, json::KeyOrder::sorted) + "\n", kEntryOptions));
  QOR_CHECK(zip.add_bytes("README.txt", kSupportBundleReadme, kEntryOptions));
  QOR_CHECK(zip.finish());
  if (auto synced = platform::sync_fd(fd); !synced) return fail(synced.error().message);
  return {};
}

}  // namespace

json::Value SupportBundleExport::to_json() const {
  json::Object object;
  object.push_back("fileName", file_name);
  object.push_back("bytes", bytes);
  object.push_back("sha256", sha256);
  return json::Value(std::move(object));
}

Result<std::optional<fs::path>> pick_support_bundle_destination(platform::Dialogs& dialogs) {
  platform::FileDialogRequest request;
  request.title = "Export AI Qor Studio Support Bundle";
  request.filters = {{"ZIP support bundle", {"zip"}}};
  request.proposed_name = std::string(kSupportBundleName);
  return dialogs.save_file(request);
}

// Every step names its file relative to the one folder descriptor opened here, so creating,
// renaming and removing act in the same folder even if its path is moved meanwhile.
Result<platform::UniqueFd> write_support_bundle_archive(const fs::path& temporary, const fs::path& destination,
                                                        const json::Value& document) {
  auto folder = platform::open_dir(destination.parent_path());
  if (!folder) return fail("Could not create the support bundle: " + folder.error().message);
  const std::string temp_name = temporary.filename().string();
  const std::string final_name = destination.filename().string();
  // Read access is needed as well as write, because the caller hashes the file through this same
  // descriptor.
  auto created = platform::create_new_at(folder->get(), temp_name, 0600, platform::Access::read_write);
  if (!created) return fail("Could not create the support bundle: " + created.error().message);
  platform::UniqueFd file = std::move(created).value();

  Status written = write_entries(file.get(), document);
  if (written) {
    if (auto renamed = platform::rename_at(folder->get(), temp_name, folder->get(), final_name); !renamed) {
      written = fail("Could not publish the support bundle: " + renamed.error().message);
    }
  }
  if (!written) {
    (void)platform::remove_file_at(folder->get(), temp_name);
    return fail(std::move(written).error());
  }
  // The bundle stands whole at its name already; flushing the rename is best effort.
  (void)platform::sync_fd(folder->get());
  // file_sha256_hex starts at the current offset, which writing has moved; without the rewind the
  // digest and byte count would leave out what lies before it.
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return fail("Could not inspect the support bundle: " + errno_text(errno));
  return file;
}

Result<SupportBundleExport> write_support_bundle(const fs::path& destination, const json::Value& document) {
  // The comparison is case-sensitive and needs a stem: bundle.ZIP is refused, and so is a file
  // named just .zip, which has no extension.
  if (destination.extension() != ".zip") return fail("Support bundle output must use the .zip extension.");
  // A bare bundle.zip has an empty parent path and is refused instead of landing in the working
  // directory.
  if (!destination.has_filename() || destination.parent_path().empty()) {
    return fail("The support bundle destination is invalid.");
  }
  if (!is_directory_following_links(destination.parent_path())) {
    return fail("The support bundle destination directory is unavailable.");
  }
  fs::path temporary = destination;
  // replace_extension supplies the first dot itself: /tmp/a.zip in process 4242 becomes
  // /tmp/a.zip.partial-4242, in the same folder as the destination.
  temporary.replace_extension("zip.partial-" + std::to_string(::getpid()));
  if (exists_following_links(temporary)) {
    return fail("An unfinished support bundle already exists at the selected destination.");
  }
  QOR_TRY(platform::UniqueFd published, write_support_bundle_archive(temporary, destination, document));

  // Described from the descriptor that wrote it: the size is what was hashed.
  auto info = platform::stat_fd(published.get());
  if (!info) return fail("Could not inspect the support bundle: " + info.error().message);
  QOR_TRY(FileDigest digest, file_sha256_hex(published.get()));
  std::string name = destination.filename().string();
  // File names on Linux may hold any bytes but JSON text must be UTF-8, so such a file is reported
  // under the default name while keeping its own on disk.
  if (!is_valid_utf8(name)) name = std::string(kSupportBundleName);
  return SupportBundleExport{std::move(name), digest.byte_count, digest.hex()};
}

Result<json::Value> export_support_bundle(const SupportSources& sources, platform::Dialogs& dialogs) {
  QOR_TRY(json::Value document, collect_support_diagnostics(sources));

  // A throw and a failure of the picker read the same.
  QOR_TRY(std::optional<fs::path> destination,
          run_catching_failures("The support bundle picker stopped unexpectedly: ",
                                [&] { return pick_support_bundle_destination(dialogs); }));
  if (!destination) {
    json::Object cancelled;
    cancelled.push_back("cancelled", true);
    return json::Value(std::move(cancelled));
  }

  return run_catching("The support bundle export stopped unexpectedly: ", [&]() -> Result<json::Value> {
    QOR_TRY(SupportBundleExport exported, write_support_bundle(*destination, document));
    return exported.to_json();
  });
}

Status install_support_commands(Router& router, SupportCommandServices services) {
  auto shared = std::make_shared<const SupportCommandServices>(std::move(services));
  // The page copies the document as it arrives: it arrives as the bundle writes it, every
  // object's keys in byte order.
  QOR_CHECK(router.install<"get_support_diagnostics">([shared](auto&) -> Result<json::Value> {
    QOR_TRY(json::Value document, collect_support_diagnostics(shared->sources));
    // Key order is an option of the writer, so the sorted order is obtained by writing the
    // document out and parsing it back.
    return json::parse(json::to_compact(document, json::KeyOrder::sorted));
  }));
  QOR_CHECK(router.install<"export_support_bundle">([shared](auto&) -> Result<json::Value> {
    // Checked on each call and not at installation, so get_support_diagnostics works without
    // dialogs.
    if (!shared->dialogs) return fail("The support bundle picker stopped unexpectedly: no dialogs are available.");
    return export_support_bundle(shared->sources, *shared->dialogs);
  }));
  return {};
}

}  // namespace qor::app::shell
