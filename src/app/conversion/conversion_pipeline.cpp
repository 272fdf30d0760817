/*
 * Turns a granted safetensors file into a signed package: it checks the source, runs the
 * converter, verifies the factors, writes the package, reads it back and describes it as JSON.
 * convert runs these steps in order, and each takes what earlier ones returned, such as
 * CheckedSource or ConvertedFactors. The source is hashed before and after the converter runs, and
 * any difference ends the run. Two guards undo a failed run: the staging hold for the work folder
 * and WrittenPackage for the output. convert_lora_source_worker is the way in and redacts paths
 * from whatever error comes out; the staging folder and file name helpers serve the caller before
 * the job exists.
 */
#include "app/conversion/conversion_pipeline.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include "app/conversion/conversion_staging.hpp"
#include "app/conversion/conversion_targets.hpp"
#include "app/conversion/converter_family.hpp"
#include "app/conversion/converter_location.hpp"
#include "app/loras/accepted_contracts.hpp"
#include "app/state/app_data.hpp"
#include "core/json_writer.hpp"
#include "core/path_text.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "formats/conversion/lora_conversion_workspace.hpp"
#include "formats/conversion/lora_converted_factors.hpp"
#include "formats/lora/lora_package.hpp"
#include "formats/lora/lora_writer.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/file_info.hpp"
#include "platform/files/files.hpp"
#include "platform/step_hook.hpp"

namespace qor::app::conversion {
namespace {

namespace fs = std::filesystem;
using loras::is_accepted_flux2_klein_contract;
using loras::is_accepted_krea2_contract;
using loras::is_accepted_zimage_contract;

// For a file that no longer matches its grant when the run starts; the next text is for one that
// differs once the converter has finished.
constexpr std::string_view kChangedAfterInspection = "The selected safetensors changed after inspection. Choose it again.";
constexpr std::string_view kChangedDuringConversion =
    "The selected safetensors changed during conversion. Choose it again.";
constexpr std::string_view kNotOneContract =
    "This converter requires one physically accepted LoRA factor contract and runtime.";
// Inclusive: five contracts can share a package, a sixth is refused even when all are of one
// family.
constexpr std::size_t kMaxConversionContracts = 5;

// Every contract accepted by a family, all of the first one's family, no model named twice.
bool contracts_form_one_family(const std::vector<studio::ImageModelLoraContract>& contracts) {
  if (contracts.size() > kMaxConversionContracts) return false;
  // Needs at least one contract; validate_source refuses an empty list before it calls this.
  const auto& first = contracts.front();
  for (const auto& c : contracts) {
    if (!is_accepted_zimage_contract(c) && !is_accepted_flux2_klein_contract(c) && !is_accepted_krea2_contract(c)) {
      return false;
    }
    // Two comparisons are enough for three families. Each contract has passed one of the three
    // tests above, so one that answers no to both of these is Krea 2. With a Krea 2 contract first
    // (no, no), a Klein one (yes, no) differs and is refused.
    if (is_accepted_flux2_klein_contract(c) != is_accepted_flux2_klein_contract(first) ||
        is_accepted_zimage_contract(c) != is_accepted_zimage_contract(first)) {
      return false;
    }
  }
  // The id list names a model once, so three contracts over two models give 2 against 3 and fail.
  return conversion_target_model_ids(contracts).size() == contracts.size();
}

// The package this run wrote, as it was when the writer returned: removed when the guard is
// dropped before the run succeeded, and only while the destination still names that very file, so
// a file someone put there since is never deleted.
class WrittenPackage {
 public:
  // Build this only after the writer has returned, since the file found now is the one the guard
  // may delete. If the path cannot be read or is no regular file, id_ stays empty and the guard
  // does nothing.
  explicit WrittenPackage(fs::path path) : path_(std::move(path)) {
    if (auto info = platform::stat_path(path_); info && info->is_regular()) id_ = info->id;
  }
  // A copy would have its own kept_ flag and could delete a package the first guard had been told
  // to keep.
  WrittenPackage(const WrittenPackage&) = delete;
  WrittenPackage& operator=(const WrittenPackage&) = delete;
  ~WrittenPackage() {
    if (!kept_) remove();
  }

  // The run succeeded: the package stays.
  void keep() { kept_ = true; }

 private:
  // Runs from the destructor and has nobody to report to, so any failure on the way simply leaves
  // the file where it is.
  void remove() const {
    if (!id_) return;
    // The look-up and the removal go through one open parent folder, so both concern the same
    // directory even if its path is renamed in between.
    auto parent = platform::open_parent(path_);
    if (!parent) return;
    auto now = platform::describe_at(parent->fd.get(), parent->name);
    // The name alone proves nothing: a file that replaced the package has another id and is left
    // alone.
    if (!now || !now->is_regular() || now->id != *id_) return;
    (void)platform::remove_file_at(parent->fd.get(), parent->name);
  }

  fs::path path_;
  std::optional<platform::FileId> id_;
  bool kept_ = false;
};

}  // namespace

// Members are pushed in ascending key order, as nothing sorts them afterwards; put a new one in
// its alphabetical place.
std::string lora_conversion_progress_payload(const ConversionProgress& point) {
  json::Object payload;
  payload.push_back("completed", point.completed);
  payload.push_back("label", point.label);
  // Caps what a sink was given: 130 goes out as 100.
  payload.push_back("percent", std::min<std::uint64_t>(point.percent, 100));
  payload.push_back("schemaVersion", 1);
  payload.push_back("stage", point.stage);
  payload.push_back("total", point.total);
  return json::to_compact(json::Value(std::move(payload)));
}

// The result of emit is dropped, so a page that cannot be told does not stop the conversion.
void emit_lora_conversion_progress(shell::App& app, const ConversionProgress& point) {
  (void)app.emit(kConversionProgressEvent, lora_conversion_progress_payload(point));
}

// Creates the folder, then looks at it again by its path, restricts it and returns its canonical
// form. Each stage has its own refusal, so the caller gets a usable folder or an error and never a
// half-checked path.
Result<fs::path> lora_conversion_staging_dir(const fs::path& state_folder) {
  const fs::path path = state_folder / kConversionStagingName;
  // The data root above the state folder is trusted; from the state folder down every level is
  // created or opened without following a link.
  auto created = [&]() -> Status {
    QOR_TRY(platform::ParentDir parent, platform::open_parent_creating(state_folder));
    QOR_TRY(platform::UniqueFd state, platform::make_dir_at(parent.fd.get(), parent.name, 0700));
    QOR_CHECK(platform::create_dir_at(state.get(), kConversionStagingName, 0700));
    return {};
  }();
  if (!created) return fail("Could not create the private LoRA staging directory: " + created.error().message);
  // Creation went through open folders, while later steps use the path, so what the path names has
  // to be checked separately.
  auto info = platform::stat_path(path);
  if (!info) return fail("The private LoRA staging directory is unavailable.");
  if (!info->is_directory() || info->redirected()) return fail("The private LoRA staging directory is redirected or unsafe.");
  QOR_CHECK(state::secure_app_data_dir(path, true));
  std::error_code ec;
  // The error_code form turns a failed lookup into a refusal here instead of a filesystem
  // exception.
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail("The private LoRA staging directory is invalid.");
  return canonical;
}

// Only the last extension is dropped: style.v2.safetensors proposes style.v2.qorlora. A stem that
// is empty or not UTF-8 falls back to the ids, so lora id ink at version 1.0.0 gives
// ink-1.0.0.qorlora.
std::string converted_lora_file_name(const fs::path& source, std::string_view lora_id, std::string_view lora_version) {
  const std::string stem = source.stem().string();
  if (!stem.empty() && is_valid_utf8(stem)) return stem + ".qorlora";
  return std::string(lora_id) + "-" + std::string(lora_version) + ".qorlora";
}

// Paths are replaced in the order given, each in the text the previous one left. List a path
// before the folder that contains it: with /w first, /w/out would keep its /out behind the
// placeholder.
std::string redact_private_path(std::string_view message, std::span<const fs::path> paths) {
  std::string text(message);
  for (const fs::path& path : paths) {
    const std::string needle = path.string();
    // An empty needle matches at every position without moving on, so the loop below would never
    // end.
    if (needle.empty()) continue;
    std::string out;
    std::size_t at = 0;
    // The search goes on behind each match in the old text while the result grows in out, so
    // inserted placeholders are not searched for the same path.
    for (std::size_t found; (found = text.find(needle, at)) != std::string::npos; at = found + needle.size()) {
      out.append(text, at, found - at).append(kPrivatePathText);
    }
    out.append(text, at, std::string::npos);
    text = std::move(out);
  }
  return text;
}

// The comparison ignores case, so A.QORLORA stays as it is. Any other extension is replaced, not
// added to: style and style.v2 both become style.qorlora. The result may differ from the name the
// dialog showed, so whether it is taken must be checked on this path.
fs::path with_package_extension(const fs::path& chosen) {
  if (ascii_iequals(chosen.extension().string(), ".qorlora")) return chosen;
  fs::path out = chosen;
  out.replace_extension("qorlora");
  return out;
}

// Sorts at every depth. Keys compare as bytes, so Z comes before a; array items keep their order
// and only the objects within them are sorted.
json::Value with_sorted_keys(json::Value value) {
  if (json::Object* object = value.if_object()) {
    std::vector<std::pair<std::string, json::Value>> members;
    members.reserve(object->size());
    // Takes the values out of the old object, which is of no use afterwards; the sorted copy is
    // returned in its place.
    for (auto& member : *object) members.emplace_back(member.key, with_sorted_keys(std::move(member.value)));
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json::Object sorted;
    sorted.reserve(members.size());
    for (auto& [key, member] : members) sorted.push_back(std::move(key), std::move(member));
    return json::Value(std::move(sorted));
  }
  if (json::Array* array = value.if_array()) {
    for (json::Value& item : *array) item = with_sorted_keys(std::move(item));
  }
  return value;
}

namespace {

// An empty sink is allowed and means nobody is listening. Steps without a count leave completed
// and total at 0.
void tell(const ConversionProgressSink& progress, std::string_view stage, std::string label, std::uint64_t percent,
          std::uint64_t completed = 0, std::uint64_t total = 0) {
  if (progress) progress(ConversionProgress{std::string(stage), std::move(label), percent, completed, total});
}

// What the source check found: the converter family and the source as measured.
struct CheckedSource {
  // Borrowed, not owned: it must stay valid for the whole run, as the later steps read the family
  // through it.
  const ConverterFamily* family;
  // Taken by this run itself; convert_factors compares its second hash with this one.
  FileDigest measured;
};

// The converter's output: its guarded work folder, the factor folder in it and the factors listed.
struct ConvertedFactors {
  // Kept until convert ends, because preparing, writing and verifying the package still ask it for
  // the work folder.
  formats::ConversionWorkspace workspace;
  fs::path factor_folder;
  std::vector<formats::FactorRecord> factors;
};

// Cheap checks on the request and the stored inspection come first; the whole file is hashed only
// once they pass. Nothing is written here, so a refusal leaves nothing to clean up.
Result<CheckedSource> validate_source(const ConversionJob& job, const ConversionProgressSink& progress) {
  const formats::LoraConversionRequest& request = job.request;
  const LoraSourceGrant& grant = job.grant;
  tell(progress, "validate-source", "Validating source", 2);
  if (!is_kebab_id(request.lora_id, 64)) return fail("Select a valid installed LoRA.");
  // Must precede the call below, which reads the first contract.
  if (job.contracts.empty()) return fail("Choose at least one accepted LoRA conversion target.");
  const ConverterFamily& family = conversion_family(job.contracts.front());
  if (!contracts_form_one_family(job.contracts)) return fail(std::string(kNotOneContract));
  const json::Value* compatible = grant.inspection.find("candidateCompatible");
  // Three cases end here: the member is missing, it is no boolean, or it is false.
  if (!compatible || !compatible->if_bool() || !*compatible->if_bool()) {
    return fail("The selected safetensors header is not a supported LoRA candidate.");
  }
  const json::Value* candidate = grant.inspection.find("candidateFamily");
  if (!candidate || !candidate->if_string() || *candidate->if_string() != family.candidate_family) {
    return fail("The selected safetensors family does not match the chosen model contract.");
  }
  QOR_TRY(FileDigest measured, sha256_file(grant.source_path));
  // Compares the file as it is now with the size and digest kept when it was picked, as it may
  // have been edited while the dialogs were open.
  if (measured.byte_count != grant.bytes || measured.hex() != grant.sha256) {
    return fail(std::string(kChangedAfterInspection));
  }
  // Whatever the destination's last component is, a link included, it is never written through.
  struct stat existing {};
  // Success means the name is taken. lstat does not follow a link, so even one that points nowhere
  // counts as taken.
  if (::lstat(job.destination.c_str(), &existing) == 0) {
    return fail("Choose a new .qorlora filename; existing packages are never overwritten.");
  }
  return CheckedSource{&family, measured};
}

// Gathers the converter's call, runs it, then takes over what it produced. The interpreter and the
// script are looked up first, so a missing runtime is reported before any conversion starts.
Result<ConvertedFactors> convert_factors(const ConversionJob& job, const ConverterSite& site,
                                         const CheckedSource& source, const ConversionProgressSink& progress) {
  const formats::LoraConversionRequest& request = job.request;
  const LoraSourceGrant& grant = job.grant;
  const ConverterFamily& family = *source.family;
  // The callback may be unset, and calling an empty std::function would throw.
  const std::optional<fs::path> runtime_folder = site.runtime_folder ? site.runtime_folder() : std::nullopt;
  std::shared_ptr<engine::RuntimeCatalogSource> catalogs = site.catalogs;
  // An empty catalog stands in for a missing one, so the dereference below is valid and the
  // look-up itself decides what is lacking.
  if (!catalogs) catalogs = std::make_shared<engine::EmptyRuntimeCatalog>();
  ConverterCall call;
  QOR_TRY(call.interpreter, require_torch_media_runtime(*catalogs, runtime_folder));
  QOR_TRY(call.script, locate_lora_converter_script(job.contracts.front(), runtime_folder));
  call.source = grant.source_path;
  call.source_sha256 = grant.sha256;
  call.source_bytes = source.measured.byte_count;
  call.lora_id = request.lora_id;
  call.staging_folder = job.staging_folder;
  call.family = family;
  // The first contract can speak for all of them because validate_source has established that they
  // are of one family.
  call.contract_id = job.contracts.front().contract_id;
  tell(progress, "convert-factors", "Starting factor conversion", 8, 0, family.factor_count);
  QOR_TRY(formats::ConverterResult converted, run_lora_converter(call, site.settings, progress));
  const fs::path factor_folder = converted.factor_root;
  QOR_TRY(formats::ConversionWorkspace workspace,
          formats::open_conversion_workspace(factor_folder, request.lora_id, job.staging_folder));
  platform::step_reached("lora-conversion-converted");
  // Has to come after the converter has finished: an edit made while it was reading the source
  // would otherwise end up in a package that records the earlier digest.
  QOR_TRY(FileDigest again, sha256_file(grant.source_path));
  if (again != source.measured) return fail(std::string(kChangedDuringConversion));
  const json::Value* listed = converted.record.find("factors");
  // A record without the list is told apart from one whose list cannot be read, which is refused
  // just below.
  if (!listed) return fail("The trusted converter omitted its factor inventory.");
  auto factors = formats::factor_records_from_json(*listed);
  if (!factors) return fail("The converted LoRA factor inventory is invalid: " + factors.error().message);
  return ConvertedFactors{std::move(workspace), factor_folder, std::move(factors).value()};
}

// The package source: links to the verified factors.
Result<fs::path> verify_factors(const CheckedSource& source, const ConvertedFactors& converted,
                                const ConversionProgressSink& progress) {
  tell(progress, "verify-factors", "Verifying converted factors", 72);
  // Comes before the links are made, so a factor set that fails its family's check never becomes a
  // package source.
  QOR_CHECK(source.family->check_factor_inventory(converted.factor_folder, converted.factors));
  return formats::build_converted_package_source(converted.factor_folder, converted.workspace.work_folder());
}

// Writes nothing at the destination yet. The notice's size and digest returned here are what
// verify_package later holds the finished package to.
Result<PreparedPackage> prepare_package(const ConversionJob& job, const ConverterSite& site,
                                        const CheckedSource& source, const ConvertedFactors& converted,
                                        const ConversionProgressSink& progress) {
  tell(progress, "prepare-package", "Preparing signed package", 80);
  ConvertedPackageFacts facts{job.request,       job.contracts, source.family->rank_class, job.grant,
                              source.measured.byte_count, converted.factors};
  QOR_TRY(PreparedPackage prepared, prepare_converted_package(converted.workspace.work_folder(), facts, site.state_folder));
  platform::step_reached("lora-conversion-prepared");
  return prepared;
}

Result<formats::lora_bundle::Manifest> write_package(const ConversionJob& job, const fs::path& package_source,
                                                     const ConvertedFactors& converted,
                                                     const PreparedPackage& prepared,
                                                     const ConversionProgressSink& progress) {
  tell(progress, "write-package", "Writing signed package", 84);
  auto written = formats::pack_lora_package(package_source, prepared.pack_definition, prepared.notice.path,
                                            prepared.publisher_key, job.destination);
  if (!written) {
    // The factor folder stands before the work folder that contains it, so its full path is
    // replaced before the shorter one can match part of it.
    const std::array<fs::path, 6> secret{job.grant.source_path, prepared.notice.path, converted.factor_folder,
                                         converted.workspace.work_folder(), job.destination, prepared.publisher_key};
    return fail("Could not create the signed LoRA package: " + redact_private_path(written.error().message, secret));
  }
  return written;
}

// The package read back as an outsider reads it; its manifest digest.
Result<std::string> verify_package(const ConversionJob& job, const formats::lora_bundle::Manifest& manifest,
                                   const ConvertedFactors& converted, const PreparedPackage& prepared,
                                   const ConversionProgressSink& progress) {
  tell(progress, "verify-package", "Verifying signed package", 94);
  // The notice lay on disk between its preparation and the packing, so the record in the manifest
  // is compared with the size and digest taken at preparation.
  const auto* notice = find_license_file_record(manifest.files);
  if (!notice) return fail("The completed LoRA package omitted its converted-source notice.");
  if (notice->size != prepared.notice.bytes || notice->sha256 != prepared.notice.sha256) {
    return fail("The converted-source notice changed while the LoRA package was being created.");
  }
  // The accepted set holds just the key id from the writer's own manifest, so a package that reads
  // back under another key does not count as its publisher's.
  auto inspected = formats::inspect_lora_package(job.destination, formats::TrustedPublisherSet{manifest.publisher_key_id});
  if (!inspected) {
    const std::array<fs::path, 3> secret{job.destination, converted.workspace.work_folder(), prepared.publisher_key};
    return fail("The completed LoRA package failed native inspection: " +
                redact_private_path(inspected.error().message, secret));
  }
  // Compares the whole manifest as read from disk with the one the writer returned; one differing
  // field is enough to fail the run.
  if (!inspected->publisher_trusted || !(inspected->manifest == manifest)) {
    return fail("The completed LoRA package failed its independent native inspection.");
  }
  return formats::lora_sha256_hex(*inspected);
}

// Called only once verify_package has passed, which is why the status members are constants.
// Members are pushed in reading order and sorted at the end.
json::Value conversion_result(const ConversionJob& job, const formats::lora_bundle::Manifest& manifest,
                              const std::string& manifest_sha256, std::uint64_t source_bytes, bool cleaned) {
  std::string output_name = job.destination.filename().string();
  // Only the name shown changes, since JSON text has to be UTF-8; the file on disk keeps its own
  // name.
  if (!is_valid_utf8(output_name)) output_name = "LoRA.qorlora";
  json::Object result;
  result.push_back("ok", true);
  result.push_back("status", "converted");
  result.push_back("qualification", "verified");
  result.push_back("qualificationRequired", false);
  result.push_back("canInstallNow", true);
  result.push_back("portable", true);
  result.push_back("sourcePreserved", true);
  result.push_back("outputName", std::move(output_name));
  result.push_back("publisherKeyId", manifest.publisher_key_id);
  result.push_back("manifestSha256", manifest_sha256);
  result.push_back("loraId", manifest.lora_id);
  result.push_back("name", manifest.display_name);
  result.push_back("version", manifest.lora_version);
  result.push_back("sourceBytes", source_bytes);
  result.push_back("installedBytes", manifest.installed_bytes);
  result.push_back("factorCount", static_cast<std::uint64_t>(manifest.factors.size()));
  result.push_back("compatibleModels", formats::compatible_models_to_json(manifest.compatible_models));
  result.push_back("stagingCleanupComplete", cleaned);
  result.push_back("licenseFile", "Converted LoRA source notice");
  result.push_back("inspection", job.grant.inspection);
  return with_sorted_keys(json::Value(std::move(result)));
}

// The order of the locals matters: they are destroyed in reverse, so on failure the written
// package is removed before the staging hold lets go.
Result<json::Value> convert(const ConversionJob& job, const ConverterSite& site, const ConversionProgressSink& progress) {
  QOR_TRY(CheckedSource source, validate_source(job, progress));
  // Held before the converter makes its work folder: unless the run succeeds, the folder goes
  // when the hold does, whatever step failed.
  QOR_TRY(ConversionStagingHold staging, ConversionStagingHold::acquire(job.staging_folder));
  QOR_TRY(ConvertedFactors converted, convert_factors(job, site, source, progress));
  QOR_TRY(fs::path package_source, verify_factors(source, converted, progress));
  QOR_TRY(PreparedPackage prepared, prepare_package(job, site, source, converted, progress));
  // If writing fails, the guard below is never built, so whatever stands at the destination is not
  // touched by this run.
  QOR_TRY(formats::lora_bundle::Manifest manifest, write_package(job, package_source, converted, prepared, progress));
  // From here every way out but success removes the package again.
  WrittenPackage package(job.destination);
  platform::step_reached("lora-conversion-packed");
  QOR_TRY(std::string manifest_sha256, verify_package(job, manifest, converted, prepared, progress));
  // The stages here report 2, 8, 72, 80, 84, 94, 94 and 96. This one repeats the figure of the
  // check before it, and 100 is not sent from this function.
  tell(progress, "ready", "Package verified", 94);
  // A failed clean-up does not fail the run; it reaches the page as stagingCleanupComplete false.
  const bool cleaned = formats::remove_conversion_workspace(converted.workspace);
  tell(progress, "installing", "Preparing secure installation", 96);
  // Built while both guards are still armed: should it throw, the package and the work folder are
  // removed. Keep keep() and succeeded() after the last step that can fail.
  json::Value result = conversion_result(job, manifest, manifest_sha256, source.measured.byte_count, cleaned);
  package.keep();
  staging.succeeded();
  return result;
}

}  // namespace

// A success passes through unchanged; only the message of a failure is rewritten.
Result<json::Value> convert_lora_source_worker(const ConversionJob& job, const ConverterSite& site,
                                               const ConversionProgressSink& progress) {
  Result<json::Value> result = convert(job, site, progress);
  // The exact paths are already out of the two messages that carry a writer's or reader's text;
  // whatever path any failure still names goes too before the page sees it.
  if (!result) result.error().message = redact_path_texts(result.error().message);
  return result;
}

}  // namespace qor::app::conversion
