/*
 * Gathers the factor records of the three converter layouts into one JSON object keyed by family;
 * the writer sorts the keys, so the order of the families in the loop does not affect the text.
 */
#include "lora/layouts.hpp"

#include "core/json_writer.hpp"
#include "formats/conversion/lora_factor_layout.hpp"

namespace qor::devkit {

std::string factor_layouts_json() {
  json::Object out;
  for (const formats::FactorLayout* layout :
       {&formats::flux2_klein_factor_layout(), &formats::krea2_factor_layout(), &formats::zimage_factor_layout()}) {
    json::Array records;
    for (const formats::FactorRecord& record : formats::layout_factor_records(*layout)) {
      records.push_back(record.to_json_value());
    }
    out.push_back(std::string(layout->family), std::move(records));
  }
  return json::to_compact(out, json::KeyOrder::sorted);
}

}  // namespace qor::devkit
