/*
 * Scans the build's fingerprint table for an exact model id and gives nothing when no entry
 * matches; the Krea 2 lookup demands roster membership first, so being in the table is not enough
 * there.
 */
#include "formats/conversion/lora_graphs.hpp"

#include <algorithm>

#include "formats/lora_graph_fingerprints.hpp"

namespace qor::formats {

std::optional<std::string_view> expected_graph_fingerprint(std::string_view model_id) {
  for (const auto& graph : build_fingerprints::kLoraGraphs) {
    if (graph.model_id == model_id) return graph.fingerprint;
  }
  return std::nullopt;
}

std::optional<std::string_view> is_qualified_krea2_graph(std::string_view model_id) {
  if (std::find(kKrea2Roster.begin(), kKrea2Roster.end(), model_id) == kKrea2Roster.end()) return std::nullopt;
  return expected_graph_fingerprint(model_id);
}

}  // namespace qor::formats
