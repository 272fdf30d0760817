/*
 * Validates the tool settings in a package's intake JSON against fixed tables and gathers the
 * asset paths they name. validate_utility_intake finds the named operation in kOperations, and
 * that row then drives the checks of runtime, inputs, media, stages, asset roles and defaults;
 * validate_control_intake works against constants of its own. Checks end at the first failure, and
 * later steps rely on earlier ones having proved that a member is there and has the right type, so
 * their order matters. Whether the returned paths exist in the manifest is a separate step,
 * check_tool_assets_present.
 */
#include "formats/model/model_tool_intake.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include "core/json_text.hpp"
#include "core/text.hpp"
#include "formats/model/model_intake_blocks.hpp"

namespace qor::formats::model_bundle {
namespace {

using Names = std::span<const std::string_view>;

constexpr std::size_t kMaxIdentifierBytes = 96;
constexpr std::size_t kMaxControlContracts = 16;
// The edge and pixel ceilings are tested separately, and both must hold. A square of 16384 by
// 16384 would have 268435456 pixels, so an intake that declares the largest edge must still
// declare at most 40000000 pixels.
constexpr std::uint64_t kMaxMediaEdge = 16384;
constexpr std::uint64_t kMaxMediaPixels = 40000000;

// A new value needs a row in kOperations and a case in check_utility_defaults, whose switch has no
// default label.
enum class Operation { upscale, denoise, masked_edit, face_restore, background_remove };

// The media a qualified operation takes and gives.
struct MediaContract {
  std::optional<std::uint64_t> maximum_edge;    // exact, when the operation fixes it
  std::optional<std::uint64_t> maximum_pixels;  // exact, when the operation fixes it
  std::string_view mask;
  std::string_view output_size;
  std::string_view alpha_policy;
  std::optional<std::uint64_t> maximum_faces;  // required and exact, or absent
  std::string_view mismatch;                   // the operation's sentence for any difference
};

// One row of kOperations. roles lists the asset names an intake may use and required_roles those
// it must have. The Names members are spans that own nothing, so they have to point at arrays that
// live as long as the table, such as the constants below.
struct UtilityOperation {
  Operation op;
  std::string_view name;
  std::string_view runtime;
  Names inputs;
  Names stages;
  Names roles;
  Names required_roles;
  Names defaults;
  MediaContract media;
};

constexpr std::array<std::string_view, 8> kUtilityMembers = {"operation", "inputs",  "outputFormat", "assets",
                                                             "defaults",  "variant", "media",        "progressStages"};
// maximumFaces is a permitted name for every operation at this stage; check_media_contract then
// refuses it where the operation sets no face count.
constexpr std::array<std::string_view, 8> kMediaMembers = {"inputModes", "maximumEdge",  "maximumPixels",
                                                           "mask",       "outputSize",   "alphaPolicy",
                                                           "sourceRetention", "maximumFaces"};
constexpr std::array<std::string_view, 2> kInputModes = {"rgb", "rgba"};

constexpr std::array<std::string_view, 1> kImage = {"image"};
constexpr std::array<std::string_view, 2> kImageAndMask = {"image", "mask"};
// Serves four utility operations and the control intake as their allowed roles, so a name added
// here widens all of them.
constexpr std::array<std::string_view, 3> kModelRoles = {"model", "config", "weights"};
constexpr std::array<std::string_view, 1> kModelOnly = {"model"};
constexpr std::array<std::string_view, 2> kModelAndWeights = {"model", "weights"};
constexpr std::array<std::string_view, 2> kFaceRoles = {"model", "detector"};

constexpr std::array<std::string_view, 3> kUpscaleStages = {"upscale-context-load", "upscale-inference",
                                                            "upscale-publish"};
constexpr std::array<std::string_view, 2> kDenoiseStages = {"denoise-inference", "denoise-publish"};
constexpr std::array<std::string_view, 3> kMaskedEditStages = {"mask-prepare", "masked-edit-inference",
                                                               "masked-edit-publish"};
constexpr std::array<std::string_view, 4> kFaceStages = {"face-detection", "face-model-load", "face-restoration",
                                                         "face-publish"};
constexpr std::array<std::string_view, 2> kBackgroundStages = {"background-inference", "background-publish"};

constexpr std::array<std::string_view, 2> kUpscaleDefaults = {"overlap", "performance"};
constexpr std::array<std::string_view, 1> kDenoiseDefaults = {"strength"};
constexpr std::array<std::string_view, 5> kMaskedEditDefaults = {"strength", "steps", "guidance", "seed",
                                                                 "performance"};
constexpr std::array<std::string_view, 4> kFaceDefaults = {"fidelity", "blend", "detectionThreshold",
                                                           "minimumFaceSize"};
constexpr std::array<std::string_view, 2> kBackgroundDefaults = {"threshold", "feather"};

// The name picks the row, not the runtime, because "denoise" and "background-remove" share
// "qor-image-utility". Where a row fixes the limits, the pixels are the square of the edge: 1024
// by 1024 is 1048576 for upscale, and 4096 by 4096 is 16777216 for face-restore.
const std::array<UtilityOperation, 5> kOperations = {{
    {Operation::upscale, "upscale", "qor-npu-upscaler", kImage, kUpscaleStages, kModelRoles, kModelAndWeights,
     kUpscaleDefaults,
     {1024, 1048576, "prohibited", "scale-4x", "lanczos-4x", std::nullopt,
      "upscale media must match the qualified x4plus contract"}},
    {Operation::denoise, "denoise", "qor-image-utility", kImage, kDenoiseStages, kModelRoles, kModelOnly,
     kDenoiseDefaults,
     {std::nullopt, std::nullopt, "prohibited", "unchanged", "preserve", std::nullopt, "denoise media is invalid"}},
    {Operation::masked_edit, "masked-edit", "qor-image-inpaint", kImageAndMask, kMaskedEditStages, kModelRoles,
     kModelOnly, kMaskedEditDefaults,
     {std::nullopt, std::nullopt, "required", "unchanged", "preserve", std::nullopt, "masked edit media is invalid"}},
    {Operation::face_restore, "face-restore", "qor-face-restore", kImage, kFaceStages, kFaceRoles, kFaceRoles,
     kFaceDefaults,
     {4096, 16777216, "prohibited", "unchanged", "preserve", 32,
      "face restoration media must match the qualified v1 contract"}},
    {Operation::background_remove, "background-remove", "qor-image-utility", kImage, kBackgroundStages, kModelRoles,
     kModelOnly, kBackgroundDefaults,
     {std::nullopt, std::nullopt, "prohibited", "unchanged", "model-output", std::nullopt,
      "background removal media is invalid"}},
}};

// The pointer leads into the static table, so callers may keep it and must not free it. Names are
// compared exactly, and an unknown one gives null.
const UtilityOperation* find_operation(std::string_view name) {
  auto it = std::find_if(kOperations.begin(), kOperations.end(), [&](const UtilityOperation& o) { return o.name == name; });
  return it == kOperations.end() ? nullptr : &*it;
}

struct NumberDefault {
  std::string_view name;
  double minimum;
  double maximum;
};

// Reads each listed member against its range and stops at the first failure. The numbers
// themselves are not kept, so a caller that needs one reads it again.
Status check_numbers(const json::Object& defaults, std::span<const NumberDefault> numbers) {
  for (const NumberDefault& n : numbers) QOR_CHECK(read_tool_default_number(defaults, n.name, n.minimum, n.maximum));
  return {};
}

// A missing member and a value that is not text both count as no match, so the result of find()
// can be passed straight in.
bool has_string(const json::Value* value, std::string_view text) {
  const std::string* s = value ? value->if_string() : nullptr;
  return s && *s == text;
}

bool is_identifier(const json::Value& value) {
  const std::string* s = value.if_string();
  return s && is_kebab_id(*s, kMaxIdentifierBytes);
}

// The texts and face count of the media, compared in order; the first difference ends the check.
Status check_media_contract(const json::Object& media, const MediaContract& contract) {
  const auto mismatch = [&] { return fail(std::string(contract.mismatch)); };
  // These two lines dereference without a null test, because validate_utility_media has already
  // shown that both limits are present and unsigned. Call this function only after that check.
  if (contract.maximum_edge && *media.find("maximumEdge")->if_unsigned() != *contract.maximum_edge) return mismatch();
  if (contract.maximum_pixels && *media.find("maximumPixels")->if_unsigned() != *contract.maximum_pixels) {
    return mismatch();
  }
  for (auto [name, want] : {std::pair{"mask", contract.mask}, std::pair{"outputSize", contract.output_size},
                            std::pair{"alphaPolicy", contract.alpha_policy}}) {
    // A text that cannot be read ends with the reader's own error, while one that differs gives
    // the operation's sentence. An upscale that declares outputSize "unchanged" instead of
    // "scale-4x" is such a difference.
    QOR_TRY(const std::string text, read_utility_media_text(media, name));
    if (text != want) return mismatch();
  }
  // Of the current rows only face-restore sets a count, so it must declare 32. The other
  // operations refuse the member whatever its value.
  if (contract.maximum_faces) {
    QOR_TRY(const std::uint64_t faces, read_maximum_faces(media));
    if (faces != *contract.maximum_faces) return mismatch();
  } else if (media.contains("maximumFaces")) {
    return mismatch();
  }
  return {};
}

Status check_utility_defaults(const UtilityOperation& operation, const json::Object& defaults,
                              std::string_view variant) {
  switch (operation.op) {
    case Operation::upscale: {
      // Overlap is a choice of three values and not a range, so it is read by hand. A missing
      // member or one that is not an unsigned integer leaves the pointer null and fails with the
      // same sentence as 24 would.
      const json::Value* overlap = defaults.find("overlap");
      const std::uint64_t* value = overlap ? overlap->if_unsigned() : nullptr;
      if (!value || (*value != 16 && *value != 32 && *value != 48)) return fail("upscale overlap must be 16, 32, or 48");
      return {};
    }
    case Operation::denoise: {
      static constexpr std::array<NumberDefault, 1> kNumbers = {{{"strength", 0, 1}}};
      return check_numbers(defaults, kNumbers);
    }
    case Operation::masked_edit: {
      // The largest seed is 2^31 - 1, the top of a signed 32-bit integer.
      static constexpr std::array<NumberDefault, 4> kNumbers = {
          {{"strength", 0, 1}, {"steps", 1, 100}, {"guidance", 0, 30}, {"seed", 0, 2147483647}}};
      return check_numbers(defaults, kNumbers);
    }
    case Operation::face_restore: {
      // validate_utility_intake has already limited the variant to "codeformer" or "gfpgan" for
      // this operation, so the else branch stands for "gfpgan".
      if (variant == "codeformer") {
        QOR_CHECK(read_tool_default_number(defaults, "fidelity", 0, 1));
        // Presence is tested apart from the range, since a codeformer package may not leave the
        // value out.
        if (!defaults.contains("fidelity")) return fail("CodeFormer requires a fidelity default");
      } else if (defaults.contains("fidelity")) {
        return fail("GFPGAN does not accept a fidelity control");
      }
      static constexpr std::array<NumberDefault, 2> kNumbers = {{{"blend", 0, 1}, {"detectionThreshold", 0, 1}}};
      QOR_CHECK(check_numbers(defaults, kNumbers));
      // Read as an unsigned integer and not through check_numbers, so that a missing or fractional
      // value is refused. Both ends count: 8 and 4096 pass, 7 and 4097 do not.
      const json::Value* size = defaults.find("minimumFaceSize");
      const std::uint64_t* value = size ? size->if_unsigned() : nullptr;
      if (!value || *value < 8 || *value > 4096) return fail("minimumFaceSize must be an integer from 8 through 4096");
      return {};
    }
    case Operation::background_remove: {
      static constexpr std::array<NumberDefault, 2> kNumbers = {{{"threshold", 0, 1}, {"feather", 0, 64}}};
      return check_numbers(defaults, kNumbers);
    }
  }
  // Each case above returns, so this is reached only for a value outside the enumerators.
  return {};
}

}  // namespace

Status validate_control_contracts(const json::Value* value) {
  if (!value) return {};
  const json::Array* contracts = value->if_array();
  if (!contracts) return fail("controlContracts must be an array");
  // A package with no contracts has to leave the member out; an empty array is not taken to mean
  // none.
  if (contracts->empty() || contracts->size() > kMaxControlContracts) {
    return fail("controlContracts has an invalid number of entries");
  }
  // The views point into strings owned by the parsed JSON, which must stay unchanged during the
  // loop.
  std::set<std::string_view> seen;
  for (const json::Value& entry : *contracts) {
    if (!entry.is_string()) return fail("controlContracts entries must be text");
    // The form is tested first, so a malformed name never enters the set. insert().second is false
    // for a name already there, which makes a list holding "pose-v1" twice fail at its second
    // entry.
    if (!is_identifier(entry) || !seen.insert(*entry.if_string()).second) {
      return fail("controlContracts contains an invalid or duplicate contract");
    }
  }
  return {};
}

Status validate_utility_media(const json::Value* value, std::string_view operation_name) {
  const json::Object* media = value ? value->if_object() : nullptr;
  if (!media) return fail("portable utility intake must declare media");
  if (!has_only_members(*media, kMediaMembers)) return fail("portable utility media contains unsupported fields");
  QOR_CHECK(check_operation_contract(media->find("inputModes"), kInputModes, "utility inputModes"));
  // Filled in the order of the names in the loop: index 0 is the edge, index 1 the pixels.
  // Reordering those names would swap the two ceilings below.
  std::uint64_t limits[2] = {};
  int i = 0;
  for (std::string_view name : {"maximumEdge", "maximumPixels"}) {
    const json::Value* limit = media->find(name);
    const std::uint64_t* number = limit ? limit->if_unsigned() : nullptr;
    if (!number) return fail("utility media " + std::string(name) + " must be a positive integer");
    limits[i++] = *number;
  }
  // Zero is unsigned and gets past the loop, so the lower bound of 1 refuses it here. For denoise,
  // masked-edit and background-remove this range is the whole test of the limits; the other two
  // operations must also match their exact numbers later.
  if (limits[0] < 1 || limits[0] > kMaxMediaEdge || limits[1] < 1 || limits[1] > kMaxMediaPixels) {
    return fail("portable utility media limits exceed the app decode boundary");
  }
  const json::Value* retention = media->find("sourceRetention");
  // A missing member, a value that is not a boolean and false are all refused, so the package has
  // to state true outright.
  if (!retention || !retention->if_bool() || !*retention->if_bool()) {
    return fail("portable utilities must retain their source image");
  }
  // Looked up from the name again because this function can be called on its own.
  // validate_utility_intake passes a name it has already found.
  const UtilityOperation* operation = find_operation(operation_name);
  if (!operation) return fail("portable utility operation is unsupported");
  return check_media_contract(*media, operation->media);
}

Result<std::set<std::string>> validate_utility_intake(const json::Value* value, std::string_view runtime_id) {
  const json::Object* utility = value ? value->if_object() : nullptr;
  if (!utility) return fail("portable utility intake must declare utility");
  if (!has_only_members(*utility, kUtilityMembers)) return fail("portable utility intake has unsupported fields");

  const json::Value* name = utility->find("operation");
  if (!name || !name->is_string()) return fail("portable utility operation is required");
  const UtilityOperation* operation = find_operation(*name->if_string());
  if (!operation) return fail("portable utility operation is unsupported");
  // Ties the operation to one runtime: "denoise" under "qor-npu-upscaler" is refused although both
  // names occur in the table.
  if (runtime_id != operation->runtime) {
    return fail("portable utility operation " + json::quote_for_message(operation->name) + " requires runtime " +
                json::quote_for_message(operation->runtime));
  }

  const json::Value* inputs = utility->find("inputs");
  if (!inputs || !inputs->is_array()) return fail("portable utility inputs are required");
  // The detailed error of the comparison is dropped for one fixed sentence, unlike the
  // progressStages check below, which passes its error on.
  if (!check_operation_contract(inputs, operation->inputs, "inputs")) {
    return fail("portable utility inputs do not match its operation");
  }
  if (!has_string(utility->find("outputFormat"), "png")) return fail("portable utility outputFormat must be png");
  QOR_CHECK(validate_utility_media(utility->find("media"), operation->name));
  QOR_CHECK(check_operation_contract(utility->find("progressStages"), operation->stages, "utility progressStages"));

  const json::Value* variant_value = utility->find("variant");
  const std::string* variant = variant_value ? variant_value->if_string() : nullptr;
  if (operation->op == Operation::face_restore) {
    // The variant also decides the defaults: check_utility_defaults demands a fidelity for
    // "codeformer" and refuses one for "gfpgan".
    if (!variant || (*variant != "codeformer" && *variant != "gfpgan")) {
      return fail("face restoration must declare variant=codeformer or gfpgan");
    }
  } else if (variant) {
    return fail("only face restoration may declare a variant");
  }

  const json::Value* assets = utility->find("assets");
  QOR_TRY(std::set<std::string> paths, validate_tool_assets(assets, operation->roles));
  for (std::string_view role : operation->required_roles) {
    // if_object() is dereferenced without a null test, relying on validate_tool_assets to have
    // accepted assets as an object. Upscale needs both "model" and "weights" and may add "config";
    // denoise needs just "model".
    if (!assets->if_object()->contains(role)) return fail("portable utility is missing a required asset role");
  }

  const json::Value* defaults_value = utility->find("defaults");
  const json::Object* defaults = defaults_value ? defaults_value->if_object() : nullptr;
  if (!defaults) return fail("portable utility defaults are required");
  // Names come before values, because the range checks look only at members they know. A "steps"
  // default on a denoise intake is refused here instead of being passed over.
  if (!has_only_members(*defaults, operation->defaults)) return fail("portable utility defaults contain unsupported fields");
  // An empty view stands for no variant; the face-restore case is the one that reads it.
  QOR_CHECK(check_utility_defaults(*operation, *defaults, variant ? std::string_view(*variant) : std::string_view()));

  // Optional, and possible only for upscale and masked-edit, because the name check above refuses
  // it for the other operations.
  if (const json::Value* performance = defaults->find("performance")) {
    const std::string* mode = performance->if_string();
    if (!mode || is_unknown_performance_mode(*mode)) return fail("portable utility performance default is unsupported");
  }
  return paths;
}

Result<std::set<std::string>> validate_control_intake(const json::Value* value, std::string_view runtime_id) {
  static constexpr std::array<std::string_view, 4> kControlMembers = {"type", "contractId", "assets", "defaults"};
  static constexpr std::array<std::string_view, 5> kControlDefaults = {"strength", "start", "end", "lowThreshold",
                                                                      "highThreshold"};
  static constexpr std::array<NumberDefault, 5> kNumbers = {
      {{"strength", 0, 1}, {"start", 0, 1}, {"end", 0, 1}, {"lowThreshold", 0, 255}, {"highThreshold", 0, 255}}};

  // The runtime is tested before the JSON is looked at, so a wrong runtime is reported even when
  // the control member is missing.
  if (runtime_id != "qor-image-control") {
    return fail("portable control intake requires runtime " + json::quote_for_message("qor-image-control"));
  }
  const json::Object* control = value ? value->if_object() : nullptr;
  if (!control) return fail("portable control intake must declare control");
  if (!has_only_members(*control, kControlMembers)) return fail("portable control intake has unsupported fields");
  const json::Value* type = control->find("type");
  if (!has_string(type, "pose") && !has_string(type, "canny") && !has_string(type, "depth")) {
    return fail("portable control type is unsupported");
  }

  const json::Value* contract_id = control->find("contractId");
  if (!contract_id || !contract_id->is_string()) return fail("portable control contractId is required");
  if (!is_identifier(*contract_id)) return fail("portable control contractId must be lowercase kebab-case");

  const json::Value* assets = control->find("assets");
  // The roles are the same three the utilities use, but only "model" has to be present.
  QOR_TRY(std::set<std::string> paths, validate_tool_assets(assets, kModelRoles));
  if (!assets->if_object()->contains("model")) return fail("portable control is missing its model asset");

  const json::Value* defaults_value = control->find("defaults");
  const json::Object* defaults = defaults_value ? defaults_value->if_object() : nullptr;
  if (!defaults) return fail("portable control defaults are required");
  if (!has_only_members(*defaults, kControlDefaults)) return fail("portable control defaults contain unsupported fields");
  QOR_CHECK(check_numbers(*defaults, kNumbers));
  const json::Value* start = defaults->find("start");
  const json::Value* end = defaults->find("end");
  // A missing start counts as 0 and a missing end as 1, so a start of 0.4 alone passes. A start of
  // 0.6 with an end of 0.5 is refused, while equal values pass. Both pointers from as_double() are
  // used untested, which relies on check_numbers having accepted the members.
  if ((start ? *start->as_double() : 0.0) > (end ? *end->as_double() : 1.0)) {
    return fail("portable control start must not exceed end");
  }
  return paths;
}

Status check_tool_assets_present(const ValidatedIntake& intake, const std::set<std::string>& manifest_paths) {
  for (const std::string& path : intake.tool_assets) {
    // The first absent path ends the loop, so a package that lacks several files is told about one
    // of them at a time.
    if (!manifest_paths.contains(path)) return fail("portable tool asset is absent from the signed payload: " + path);
  }
  return {};
}

}  // namespace qor::formats::model_bundle
