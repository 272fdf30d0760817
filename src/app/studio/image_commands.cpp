/*
 * Forwards the image screens' commands to the engine through the shared link. The bodies pull
 * their text arguments or request value out of the typed call and pass them, with a fixed
 * endpoint, to the forwarding helpers or to the link. The table near the end pairs the bodies with
 * command names, and install_image_commands gives that table and the link to the router. The
 * picker is installed apart from the table because its body also needs the dialog service.
 */
#include "app/studio/image_commands.hpp"

#include <string>

#include "app/engine/saved_media.hpp"
#include "app/studio/image_uploads.hpp"

namespace qor::app::studio {
namespace {

using engine::EngineEndpoint;
using engine::EngineLink;

Result<json::Value> get_archive_folders(const shell::Args<"get_archive_folders">&, const EngineLink& link) {
  return get_route(link, EngineEndpoint::folders);
}

Result<json::Value> get_archive_history(const shell::Args<"get_archive_history">& args, const EngineLink& link) {
  return get_json_for_name(link, EngineEndpoint::history, "folder", args.text("folder"));
}

Result<json::Value> get_recent_image(const shell::Args<"get_recent_image">& args, const EngineLink& link) {
  return fetch_image_for_name(link, EngineEndpoint::recent_image, "name", args.text("name"));
}

Result<json::Value> get_active_image(const shell::Args<"get_active_image">& args, const EngineLink& link) {
  // Exactly as it came: no trimming, no case folding.
  const std::string_view kind = args.text("kind");
  // "Output" or an empty kind is refused here, before the link is used, so only the two exact
  // words can reach the engine.
  if (kind != "preview" && kind != "output") return fail(std::string(kSelectActiveImage));
  // A failed fetch returns from this line; on success the text is wrapped, since a command answers
  // with a JSON value.
  QOR_TRY(std::string data_url, link.fetch_image(EngineEndpoint::image, "kind", kind));
  return json::Value(std::move(data_url));
}

// Uploaded images are addressed by `token` and saved ones by `name`, so the two are not
// interchangeable between commands.
Result<json::Value> get_uploaded_image(const shell::Args<"get_uploaded_image">& args, const EngineLink& link) {
  return fetch_image_for_name(link, EngineEndpoint::uploaded_image, "token", args.text("token"));
}

Result<json::Value> get_image_metadata(const shell::Args<"get_image_metadata">& args, const EngineLink& link) {
  return get_json_for_name(link, EngineEndpoint::image_metadata, "name", args.text("name"));
}

Result<json::Value> set_image_preview_state(const shell::Args<"set_image_preview_state">& args, const EngineLink& link) {
  return post_checked(link, EngineEndpoint::set_preview_state,
                      engine::validate_preview_state_request(args.value("request")));
}

Result<json::Value> delete_image(const shell::Args<"delete_image">& args, const EngineLink& link) {
  return post_checked(link, EngineEndpoint::delete_image, engine::validate_delete_request(args.value("request")),
                      kImageDeleteConfirm);
}

Result<json::Value> set_image_reviewed(const shell::Args<"set_image_reviewed">& args, const EngineLink& link) {
  return post_checked(link, EngineEndpoint::image_review, engine::validate_review_request(args.value("request")));
}

Result<json::Value> use_library_image(const shell::Args<"use_library_image">& args, const EngineLink& link) {
  return post_name(link, EngineEndpoint::use_library_image, "name", args.text("name"));
}

Result<json::Value> discard_uploaded_image(const shell::Args<"discard_uploaded_image">& args, const EngineLink& link) {
  return post_name(link, EngineEndpoint::discard_upload, "token", args.text("token"),
                   kUploadDiscardConfirm);
}

// Named differently from its command because a function called upload_clipboard_image in this
// unnamed namespace would hide the studio function that the body calls.
Result<json::Value> paste_image(const shell::Args<"upload_clipboard_image">& args, const EngineLink& link) {
  // Viewed in place: a paste of up to 64 MiB is measured before any copy of it is made.
  return upload_clipboard_image(args.text("dataUrl"), link);
}

// The bodies above are local to this file and leave it through this table, so a new one must be
// listed here to be installed.
constexpr MediaCommand kImageCommands[] = {
    media_command<"get_archive_folders", get_archive_folders>(),
    media_command<"get_archive_history", get_archive_history>(),
    media_command<"get_recent_image", get_recent_image>(),
    media_command<"get_active_image", get_active_image>(),
    media_command<"get_uploaded_image", get_uploaded_image>(),
    media_command<"get_image_metadata", get_image_metadata>(),
    media_command<"set_image_preview_state", set_image_preview_state>(),
    media_command<"delete_image", delete_image>(),
    media_command<"set_image_reviewed", set_image_reviewed>(),
    media_command<"use_library_image", use_library_image>(),
    media_command<"discard_uploaded_image", discard_uploaded_image>(),
    media_command<"upload_clipboard_image", paste_image>(),
};

}  // namespace

// The span refers to an array with static storage, so it stays valid after the call.
std::span<const MediaCommand> image_commands() { return kImageCommands; }

Status install_image_commands(shell::Router& router, ImageServices services) {
  auto link = std::move(services.link);
  // The link is passed on without being moved, because the picker's closure below still needs it.
  // A failure here returns before the picker is installed.
  QOR_CHECK(install_media_commands(router, image_commands(), link));
  if (!services.dialogs) return {};
  // The closure holds shared ownership of both services, so the references it passes on stay valid
  // while the dialog is open and during the upload that follows.
  return router.install<"pick_and_upload_image">([link, dialogs = std::move(services.dialogs)](auto&) {
    // The call's arguments hold the invoking window until the dialog has closed; the dialog
    // belongs to the studio's shown window.
    return pick_and_upload_image(*dialogs, *link);
  });
}

}  // namespace qor::app::studio
