#pragma once
// The private media scheme's entry: requests from the main window are served on a thread of their
// own; any other web view is refused at once.
#include <functional>
#include <string_view>

#include "app/shell/responder.hpp"

namespace qor::app::shell {

inline constexpr std::string_view kMediaScheme = "qor-media";

// Answers one request completely; never fails (every problem is an error reply).
using VideoService = std::function<MediaResponse(const MediaRequest&)>;

// Serves one request of the qor-media scheme without blocking the caller.
void serve_media_request(std::string_view webview_label, MediaRequest request,
                         MediaResponder responder, VideoService service);

// The body of the thread serve_media_request starts for one accepted request.
void media_service_thread(MediaRequest request, MediaResponder responder, const VideoService& service);

}  // namespace qor::app::shell
