#pragma once
// The two ways an input image reaches the engine: pasted as a data URL, or chosen in the
// file-open dialog. Both post the image's bytes to "/api/upload-image" and hand back the engine's
// reply (its `token`), or one sentence. Their blocking step (the dialog, the upload) runs on the
// worker of the router's pool that runs the command; a failure that escapes it becomes the
// command's own "stopped unexpectedly" sentence.
#include <string_view>

#include "app/engine/request_link.hpp"
#include "core/bytes.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"
#include "platform/desktop/dialogs.hpp"

namespace qor::app::studio {

// "Choose an Input Image", one filter "Images" with the twelve image extensions.
platform::FileDialogRequest input_image_dialog();

// Posts bytes that check_pasted_image_data_url accepted; they are moved in, not copied.
Result<json::Value> upload_pasted_image_task(Bytes image, const engine::EngineLink& link);

// The paste checked, then its decoded bytes posted.
Result<json::Value> upload_clipboard_image(std::string_view data_url, const engine::EngineLink& link);

// The picker's blocking body: JSON null when the user cancels (nothing is sent), otherwise the
// chosen file's upload.
Result<json::Value> pick_input_image_task(platform::Dialogs& dialogs, const engine::EngineLink& link);

// pick_input_image_task, with a failure that escapes it as "The image picker stopped
// unexpectedly: ...".
Result<json::Value> pick_and_upload_image(platform::Dialogs& dialogs, const engine::EngineLink& link);

}  // namespace qor::app::studio
