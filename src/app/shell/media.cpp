#include "app/shell/media.hpp"

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "app/shell/shell.hpp"
#include "platform/threads/detached_thread.hpp"

namespace qor::app::shell {

void media_service_thread(MediaRequest request, MediaResponder responder, const VideoService& service) {
  try {
    responder.respond(service(request));
  } catch (const std::exception&) {
    responder.respond(MediaResponse{500, {}, {}});
  }
}

void serve_media_request(std::string_view webview_label, MediaRequest request,
                         MediaResponder responder, VideoService service) {
  if (webview_label != kMainWindow) {
    responder.respond(MediaResponse{403, {}, {}});
    return;
  }
  // One thread per request, never joined: it ends with its request, and the handler must not
  // block. It owns all it uses. The responder is shared with the thread only once the thread
  // exists: when it cannot be started the request is answered here instead.
  auto held = std::make_shared<MediaResponder>(std::move(responder));
  Status started = platform::spawn_detached([request = std::move(request), held, service = std::move(service)]() mutable {
    media_service_thread(std::move(request), std::move(*held), service);
  });
  if (!started) held->respond(MediaResponse{503, {}, {}});
}

}  // namespace qor::app::shell
