#pragma once
// The image screens' commands: the engine's active image, saved images by name and uploaded
// input images as data URLs, the archive's folders and histories, a saved image's metadata, its
// cover, review, deletion and reuse, and the two uploads. The engine keeps every image, folder
// and upload; each command checks what it forwards, sends one request and hands the reply back
// unchanged. Nothing is kept, cached or retried here.
#include <memory>
#include <span>

#include "app/engine/request_link.hpp"
#include "app/shell/router.hpp"
#include "app/studio/media_forwarding.hpp"
#include "platform/desktop/dialogs.hpp"

namespace qor::app::studio {

inline constexpr std::string_view kSelectActiveImage = "Select preview or output image data";

// The twelve commands that need nothing but their arguments and the link (all but the picker).
std::span<const MediaCommand> image_commands();

struct ImageServices {
  // Required: the engine link every body sends through.
  std::shared_ptr<const engine::EngineLink> link{};
  // The picker's file-open dialog. Unset: pick_and_upload_image gets no body and answers as every
  // command without one does.
  std::shared_ptr<platform::Dialogs> dialogs{};
};

// Installs the thirteen image, upload and archive bodies.
Status install_image_commands(shell::Router& router, ImageServices services);

}  // namespace qor::app::studio
