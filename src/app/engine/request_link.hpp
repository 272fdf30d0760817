#pragma once
// The request link: every exchange between the desktop side and the local engine. Each call
// sets up its own request with its own time-out (over a kept connection when one is open),
// carries the session credential and a fresh request id, and turns the
// reply into a JSON value, an image data URL, or one sentence for the user. Calls block their
// thread (up to the route's time-out): run them on worker threads, never the event loop.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/engine/routes.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::app::engine {

inline constexpr const char* kEngineBaseAddress = "http://127.0.0.1:7866";
// An image reply may hold this many bytes, exactly this many included.
inline constexpr std::uint64_t kMaxEngineImageBytes = 67'108'864;
// The limit the picked-file upload passes.
inline constexpr std::uint64_t kMaxUploadBytes = 52'428'800;

enum class HttpMethod { get, post };

struct VideoReply;

struct EngineRequest {
  EngineEndpoint endpoint = EngineEndpoint::status;
  HttpMethod method = HttpMethod::get;
  // Sent as the JSON body (compact, keys sorted) whatever the method.
  std::optional<json::Value> body{};
  // Sent with the value "confirm": X-Qor-Image-Delete, X-Qor-Video-Delete, X-Qor-Storage-Change
  // or X-Qor-Upload-Discard.
  std::optional<std::string> confirm_header{};
};

struct EngineLinkOptions {
  std::string base_address = kEngineBaseAddress;
  // The session credential, handed in by whoever builds the link; unset: none, as when the local
  // data folder is unknown.
  std::function<Result<std::string>()> credential{};
  // Replaces every time-out of every call (the route's, the image's, the upload's connect and
  // total): for tests that make the engine stall.
  std::optional<std::chrono::milliseconds> timeout_override{};
};

class EngineLink {
 public:
  explicit EngineLink(EngineLinkOptions options = {});

  // One request to the route; the reply's JSON value or a sentence.
  Result<json::Value> request(const EngineRequest& request) const;
  // GET with exactly one query pair, no body, 8 s.
  Result<json::Value> get_json(EngineEndpoint endpoint, std::string_view key, std::string_view value) const;
  // GET of an image: "data:<type>;base64,<bytes>", at most 64 MiB of image.
  Result<std::string> fetch_image(EngineEndpoint endpoint, std::string_view key, std::string_view value) const;
  // POSTs a picked file, streamed from disk, of at most `limit` bytes.
  Result<json::Value> upload_image_file(EngineEndpoint endpoint, const std::filesystem::path& path,
                                        std::uint64_t limit) const;
  // POSTs bytes the caller has already checked.
  Result<json::Value> upload_image_bytes(EngineEndpoint endpoint, std::string_view bytes) const;
  // GET /api/video for a granted video name, with the web view's Range header when it is
  // printable: the checked reply for the web view, or an error reply (video_service.hpp).
  VideoReply fetch_video(std::string_view name, std::optional<std::string_view> range) const;

 private:
  std::chrono::milliseconds timeout(std::chrono::milliseconds normal) const;
  Result<std::string> credential() const;
  Result<json::Value> upload(EngineEndpoint endpoint, int fd, std::uint64_t length, std::string_view bytes) const;

  EngineLinkOptions options_;
};

}  // namespace qor::app::engine
