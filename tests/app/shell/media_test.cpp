/*
 * Checks who may load media and where the work runs: a request from a window other than main gets
 * a bare 403 without reaching the service, while main's request is served on another thread.
 * Promises carry the responses back to the test.
 */
#include "app/shell/media.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace qor::app::shell {
namespace {

TEST(MediaScheme, RefusesOtherWebViewsAndServesMainOffTheCallersThread) {
  std::promise<MediaResponse> refused;
  serve_media_request("other", MediaRequest{"qor-media://localhost/ab", "GET", {}},
                      MediaResponder([&](MediaResponse r) { refused.set_value(std::move(r)); }),
                      [](const MediaRequest&) -> MediaResponse { ADD_FAILURE() << "served"; return {}; });
  auto forbidden = refused.get_future();
  // A zero wait accepts no delay: the refusal must already be there when the call returns.
  ASSERT_EQ(forbidden.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  MediaResponse r = forbidden.get();
  EXPECT_EQ(r.status, 403);
  EXPECT_TRUE(r.headers.empty());
  EXPECT_TRUE(r.body.empty());

  std::promise<MediaResponse> served;
  std::thread::id service_thread;
  serve_media_request("main", MediaRequest{"qor-media://localhost/ab", "GET", {{"Range", "bytes=0-1"}}},
                      MediaResponder([&](MediaResponse r) { served.set_value(std::move(r)); }),
                      [&](const MediaRequest& request) {
                        service_thread = std::this_thread::get_id();
                        return MediaResponse{206, {{"Content-Range", "bytes 0-1/2"}}, request.headers[0].second};
                      });
  // Blocks until the worker has answered, which also makes `service_thread` ready to read below.
  MediaResponse ok = served.get_future().get();
  EXPECT_EQ(ok.status, 206);
  EXPECT_EQ(ok.body, "bytes=0-1");
  EXPECT_NE(service_thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace qor::app::shell
