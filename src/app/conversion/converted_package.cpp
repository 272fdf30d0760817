/*
 * Prepares what a converted LoRA needs before it is packaged: a notice file, a pack definition and
 * the path of a signing key. prepare_converted_package runs these steps in that order and stops at
 * the first failure, without removing what earlier steps wrote. The notice and the pack definition
 * both read the source's declared fields through json_trimmed_str, so missing, non-string and
 * blank members all arrive as empty text and take a fallback or stay empty. The two documents go
 * to the work folder, while the key lives in the state folder, where later conversions find it
 * again.
 */
#include "app/conversion/converted_package.hpp"

#include "app/conversion/conversion_targets.hpp"
#include "app/state/app_data.hpp"
#include "core/text.hpp"
#include "formats/keys/signing_key.hpp"
#include "formats/model/model_archive.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/files.hpp"
#include "platform/files/text_file.hpp"

namespace qor::app::conversion {
namespace {

namespace fs = std::filesystem;

// Tests for empty text only, so callers pass trimmed text when blanks should also count as
// undeclared.
std::string declared_or(std::string text, std::string_view fallback) {
  return text.empty() ? std::string(fallback) : std::move(text);
}

// The source's file name without its last extension, when there is one and it is UTF-8.
std::string source_stem(const fs::path& source) {
  // Only the last extension goes: "ink.v2.safetensors" gives "ink.v2".
  std::string stem = source.stem().string();
  return is_valid_utf8(stem) ? stem : std::string();
}

}  // namespace

std::string json_trimmed_str(const json::Value& object, std::string_view member) {
  // A missing member leaves value null and a member of another type leaves text null, so both
  // cases end in the same empty result.
  const json::Value* value = object.find(member);
  const std::string* text = value ? value->if_string() : nullptr;
  return text ? std::string(trim_unicode_white_space(*text)) : std::string();
}

std::string converted_lora_notice_text(const LoraSourceGrant& grant) {
  const json::Value& inspection = grant.inspection;
  std::string text;
  // The temporary strings passed as b live until the end of the calling statement, so the views
  // stay valid while they are appended.
  auto line = [&text](std::string_view a, std::string_view b = {}) { text.append(a).append(b).push_back('\n'); };
  // The escapes are the three UTF-8 bytes of an em dash. The character after them must not be a
  // hex digit, because a hex escape takes in every hex digit that follows; here a space ends it.
  line("AI Qor Studio \xE2\x80\x94 Converted LoRA Source Notice");
  line("");
  line("This .qorlora was converted locally from a user-selected safetensors file.");
  line("It is portable and can be installed by another AI Qor Studio user.");
  line("");
  line("Source name declared in metadata: ", declared_or(json_trimmed_str(inspection, "metadataName"), "Not declared"));
  line("Source SHA-256: ", grant.sha256);
  line("Source bytes: ", std::to_string(grant.bytes));
  line("License name declared in metadata: ",
       declared_or(json_trimmed_str(inspection, "metadataLicenseName"), "Not declared"));
  line("License URL declared in metadata: ",
       declared_or(json_trimmed_str(inspection, "metadataLicenseUrl"), "Not declared"));
  line("");
  line("Safetensors metadata is optional and self-declared. AI Qor Studio verifies the package structure, "
       "compatibility, signature, and hashes; it does not grant or verify upstream redistribution rights. "
       "Distribution and use remain subject to the source LoRA's actual license.");
  return text;
}

Result<NoticeRecord> write_converted_lora_notice(const fs::path& work_folder, const LoraSourceGrant& grant) {
  const std::string text = converted_lora_notice_text(grant);
  const fs::path path = work_folder / kConvertedNoticeFileName;
  // The parent folder is opened first and the file is then created by name relative to that
  // descriptor, so the creation does not resolve the folder's path a second time.
  auto parent = platform::open_parent(path);
  if (!parent) return fail("Could not create the converted-LoRA notice: " + parent.error().message);
  // Creation fails when the name is already taken, so a second run over the same work folder ends
  // here instead of changing the first notice.
  auto file = platform::create_new_at(parent->fd.get(), parent->name, 0644);
  if (!file) return fail("Could not create the converted-LoRA notice: " + file.error().message);
  if (auto written = platform::write_all(file->get(), text); !written) {
    return fail("Could not write the converted-LoRA notice: " + written.error().message);
  }
  // The record is returned only after the flush succeeds, so a caller that holds one knows the
  // write was completed and synced.
  if (auto synced = platform::sync_fd(file->get()); !synced) {
    return fail("Could not finish the converted-LoRA notice: " + synced.error().message);
  }
  // Size and digest are taken from the text in memory, not read back; they match the file because
  // write_all has reported success for the same text.
  return NoticeRecord{path, text.size(), formats::sha256_hex(std::string_view(text))};
}

formats::PackDefinition converted_pack_definition(const ConvertedPackageFacts& facts) {
  const json::Value& inspection = facts.grant.inspection;
  formats::PackDefinition pack;
  pack.format_version = 2;
  pack.lora_id = facts.request.lora_id;
  pack.lora_version = facts.request.lora_version;
  pack.display_name = facts.request.display_name;
  pack.release_channel = "converted";
  pack.redistribution = "license-dependent";
  pack.compatible_models = conversion_compatible_models(facts.contracts);
  // Without contracts there is no front element to read, so runtime and scale keep their defaults.
  // With several, only the first one counts here, although compatible_models is built from the
  // whole list.
  if (!facts.contracts.empty()) {
    const studio::ImageModelLoraContract& first = facts.contracts.front();
    pack.runtime = {first.runtime_capability_id, first.runtime_capability_version};
    pack.scale = {1.0, first.scale_minimum, first.scale_maximum};
  }
  // Three names are tried in turn: a blank metadataName with the source "ink.safetensors" gives
  // "ink", and a stem that is not UTF-8 gives "Local LoRA". The notice has no such chain and says
  // "Not declared" for the same source.
  std::string name = json_trimmed_str(inspection, "metadataName");
  if (name.empty()) name = declared_or(source_stem(facts.grant.source_path), "Local LoRA");
  // The size is the one measured before the converter ran, whereas the notice prints the grant's
  // size from the inspection.
  pack.source = {std::move(name), json_trimmed_str(inspection, "metadataSourceUrl"), facts.grant.sha256,
                 facts.measured_bytes};
  // Only the license name has a fallback text; an undeclared URL stays empty.
  pack.license = {declared_or(json_trimmed_str(inspection, "metadataLicenseName"),
                              "Not declared in safetensors metadata"),
                  json_trimmed_str(inspection, "metadataLicenseUrl"), "payload/LICENSE.txt"};
  pack.triggers = facts.request.triggers;
  pack.use_trigger_by_default = facts.request.use_trigger_by_default;
  pack.rank_class = facts.rank_class;
  pack.factors = facts.factors;
  return pack;
}

Result<fs::path> local_lora_publisher_key_path(const fs::path& state_folder) {
  // The steps run in a lambda called at once, so that an early return from QOR_TRY or QOR_CHECK
  // leaves only the lambda and its error can be given the prefix below.
  auto made = [&]() -> Status {
    QOR_TRY(platform::ParentDir parent, platform::open_parent_creating(state_folder));
    QOR_CHECK(platform::make_dir_at(parent.fd.get(), parent.name, 0700));
    return {};
  }();
  if (!made) return fail("Could not create the private app state directory: " + made.error().message);
  // The folder is restricted before the key is created in it, so a new key is not first written
  // into a folder with wider access.
  QOR_CHECK(state::secure_app_data_dir(state_folder, true));
  const fs::path key = state_folder / kLocalPublisherKeyFileName;
  // Anything at the path, even a link, is never replaced: the creation refuses it.
  if (!state::path_present(key)) QOR_CHECK(formats::create_local_signing_key(key));
  // This runs for a key that was already there as well as for a new one, so permissions that were
  // changed between conversions are tightened again.
  QOR_CHECK(state::secure_app_data_dir(key, false));
  return key;
}

Result<PreparedPackage> prepare_converted_package(const fs::path& work_folder, const ConvertedPackageFacts& facts,
                                                  const fs::path& state_folder) {
  // The notice comes first because it refuses an existing file: a work folder that was already
  // used fails here, before its pack definition is overwritten.
  QOR_TRY(NoticeRecord notice, write_converted_lora_notice(work_folder, facts.grant));
  const fs::path pack_path = work_folder / kPackDefinitionFileName;
  const std::string pack = formats::encode_pack_definition(converted_pack_definition(facts));
  if (auto written = platform::write_text_file(pack_path, pack); !written) {
    return fail("Could not write the LoRA package definition: " + written.error().message);
  }
  auto key = local_lora_publisher_key_path(state_folder);
  // The underlying error is dropped for one fixed sentence, unlike the steps above, which pass on
  // or append theirs.
  if (!key) return fail(std::string(kSigningIdentityUnavailable));
  return PreparedPackage{std::move(notice), pack_path, std::move(key).value()};
}

}  // namespace qor::app::conversion
