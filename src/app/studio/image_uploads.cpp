/*
 * Obtains an input image from a pasted data URL or from the file dialog and uploads it to one
 * engine endpoint. Both public entry points run their task inside run_catching, each with its own
 * message prefix.
 */
#include "app/studio/image_uploads.hpp"

#include <string>
#include <utility>

#include "app/studio/pasted_image.hpp"
#include "core/exception_text.hpp"

namespace qor::app::studio {
namespace {

using engine::EngineEndpoint;

}  // namespace

platform::FileDialogRequest input_image_dialog() {
  platform::FileDialogRequest request;
  request.title = "Choose an Input Image";
  request.filters.push_back(
      {"Images", {"png", "jpg", "jpeg", "webp", "bmp", "gif", "tif", "tiff", "jp2", "j2k", "jpf", "jpx"}});
  return request;
}

Result<json::Value> upload_pasted_image_task(Bytes image, const engine::EngineLink& link) {
  return link.upload_image_bytes(EngineEndpoint::upload_image, as_text(image));
}

Result<json::Value> upload_clipboard_image(std::string_view data_url, const engine::EngineLink& link) {
  // Checked outside run_catching, so a refused paste returns the check's own message and nothing
  // is posted.
  QOR_TRY(Bytes image, check_pasted_image_data_url(data_url));
  return run_catching("The pasted image upload stopped unexpectedly: ",
                      [&] { return upload_pasted_image_task(std::move(image), link); });
}

Result<json::Value> pick_input_image_task(platform::Dialogs& dialogs, const engine::EngineLink& link) {
  QOR_TRY(auto chosen, dialogs.open_file(input_image_dialog()));
  // An empty choice is a cancel and counts as success; a dialog that failed has already returned
  // above.
  if (!chosen) return json::Value(nullptr);
  return link.upload_image_file(EngineEndpoint::upload_image, *chosen, kMaxUploadImageBytes);
}

Result<json::Value> pick_and_upload_image(platform::Dialogs& dialogs, const engine::EngineLink& link) {
  return run_catching("The image picker stopped unexpectedly: ",
                      [&] { return pick_input_image_task(dialogs, link); });
}

}  // namespace qor::app::studio
