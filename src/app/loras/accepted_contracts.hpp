#pragma once
// The three image-model LoRA contracts the application accepts, one per converter family. A
// contract is accepted only when every fact of its family's row holds exactly, the graph
// fingerprint included, so a LoRA is never bound to a graph its factors were not made for.
#include "app/studio/lora_contract.hpp"

namespace qor::app::loras {

using studio::ImageModelLoraContract;

// "flux2-klein-9b-npu", contract "flux2-klein-9b-factor-input-rank16-v1", runtime
// "qor-flux2-snapdragon" "3", rank classes exactly {16}, scale 1.0 to 1.0.
bool is_accepted_flux2_klein_contract(const ImageModelLoraContract& contract);

// "z-image-turbo-512", contract "zimage-turbo-512-factor-input-rank16-v1", runtime
// "qor-zimage-snapdragon" "2", rank classes exactly {16}, scale 0.0 to 1.0.
bool is_accepted_zimage_contract(const ImageModelLoraContract& contract);

// A Krea 2 roster model, contract "krea2-factor-input-rank32-v1", runtime "qor-krea2-snapdragon"
// "2" or "3", rank classes exactly {32}, scale 1.0 to 1.0.
//
// Each row also needs a selection limit of 1 and the model's expected graph fingerprint, all 64
// characters of it.
bool is_accepted_krea2_contract(const ImageModelLoraContract& contract);

}  // namespace qor::app::loras
