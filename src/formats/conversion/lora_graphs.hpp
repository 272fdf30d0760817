#pragma once
// The image-model graphs a converted LoRA may be declared for: the models, their LoRA contract
// ids and runtimes, and the graph fingerprint this build expects of each. A fingerprint names the
// exact compiled graph, so a LoRA is only ever bound to the graph its factors were made for.
#include <array>
#include <optional>
#include <string_view>

namespace qor::formats {

inline constexpr std::string_view kZImageModelId = "z-image-turbo-512";
inline constexpr std::string_view kFlux2KleinModelId = "flux2-klein-9b-npu";
// The qualified Krea 2 graphs, in their declared order.
inline constexpr std::array<std::string_view, 5> kKrea2Roster = {
    "krea2-realism-scale08-512", "krea2-realism-scale08-1024", "krea2-realism-ns-scale08-512",
    "krea2-realism-ns-scale08-1024", "krea2-turbo-512"};

inline constexpr std::string_view kZImageContractId = "zimage-turbo-512-factor-input-rank16-v1";
inline constexpr std::string_view kFlux2KleinContractId = "flux2-klein-9b-factor-input-rank16-v1";
inline constexpr std::string_view kKrea2ContractId = "krea2-factor-input-rank32-v1";

inline constexpr std::string_view kZImageRuntimeId = "qor-zimage-snapdragon";
inline constexpr std::string_view kFlux2RuntimeId = "qor-flux2-snapdragon";
inline constexpr std::string_view kKrea2RuntimeId = "qor-krea2-snapdragon";

// The expected graph fingerprint (64 lowercase hexadecimal digits) of "z-image-turbo-512",
// "flux2-klein-9b-npu" or a Krea 2 roster model (exact, case-sensitive ids); nothing for any other.
std::optional<std::string_view> expected_graph_fingerprint(std::string_view model_id);

// The expected fingerprint of a Krea 2 roster model; nothing for any other id.
std::optional<std::string_view> is_qualified_krea2_graph(std::string_view model_id);

}  // namespace qor::formats
