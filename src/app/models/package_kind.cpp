/*
 * Looks up the chosen file's extension in a fixed table and, when it belongs to a kind the dialog
 * does not want, joins that row's texts into one message.
 */
#include "app/models/package_kind.hpp"

#include <array>
#include <string_view>

#include "core/text.hpp"

namespace qor::app::models {
namespace {

struct OtherKind {
  std::string_view extension;
  std::string_view what;
  std::string_view where;
  // Empty when neither dialog takes this kind; an empty value equals no wanted kind, so such a row
  // gives its message in both dialogs.
  std::optional<WantedPackage> own;  // the dialog for which this is the right kind
};

constexpr std::array<OtherKind, 4> kKinds = {{
    {".qormodel", "an AI model package (.qormodel)", "Install AI model packages from the Images or Tools tab.",
     WantedPackage::model},
    {".qorlora", "a LoRA package (.qorlora)", "Install LoRA packages from the LoRAs tab.", WantedPackage::lora},
    {".safetensors", "a LoRA source file (.safetensors)",
     "Turn it into a LoRA package with Convert LoRA on the LoRAs tab.", std::nullopt},
    {".qorruntime", "a runtime package (.qorruntime)", "Install runtime packages from Manage Runtimes.",
     std::nullopt},
}};

std::string_view wanted_name(WantedPackage wanted) {
  return wanted == WantedPackage::model ? "an AI model package" : "a LoRA package";
}

}  // namespace

std::optional<std::string> other_package_kind_message(const std::filesystem::path& chosen, WantedPackage wanted) {
  // Only the part from the last dot counts: "a.qorlora.zip" yields ".zip" and matches no row.
  const std::string extension = ascii_lowercase(chosen.extension().string());
  for (const OtherKind& kind : kKinds) {
    // "Style.QORLORA" matches the LoRA row: the model dialog gets its message, the LoRA dialog
    // gets nothing.
    if (kind.extension != extension || kind.own == wanted) continue;
    return "The chosen file is " + std::string(kind.what) + ", not " + std::string(wanted_name(wanted)) + ". " +
           std::string(kind.where);
  }
  return std::nullopt;
}

}  // namespace qor::app::models
