/*
 * Sends one image to an engine endpoint as the raw body of a POST and returns the engine's JSON
 * reply. Both public entries end in upload: the file entry checks and opens its file, then hands
 * over a descriptor with the length, while the byte entry hands over -1 and the bytes. The size
 * limit and the non-empty rule are applied on the file path alone, so a caller that passes bytes
 * has to bound them itself.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "app/engine/engine_error.hpp"
#include "app/engine/http_exchange.hpp"
#include "app/engine/json_reply.hpp"
#include "app/engine/request_link.hpp"
#include "core/sys_error.hpp"
#include "platform/fd.hpp"

namespace qor::app::engine {
namespace {

constexpr const char* kChooseFile = "Choose a non-empty file.";
constexpr const char* kTooLarge = "Image uploads are limited to 50 MB.";

// The sign is tested before the cast, because a negative st_size would turn into a huge unsigned
// number. The limit is inclusive: with a limit of 1000, a file of 1000 bytes passes and one of
// 1001 fails.
Status check_upload(const struct stat& st, std::uint64_t limit) {
  if (!S_ISREG(st.st_mode) || st.st_size <= 0) return fail(kChooseFile);
  if (static_cast<std::uint64_t>(st.st_size) > limit) return fail(kTooLarge);
  return {};
}

}  // namespace

Result<json::Value> EngineLink::upload_image_file(EngineEndpoint endpoint, const std::filesystem::path& path,
                                                  std::uint64_t limit) const {
  // A picked file may be reached through links: they are followed, as the user meant.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail("Could not inspect the selected file: " + errno_text(errno));
  QOR_CHECK(check_upload(st, limit));
  // Non-blocking, so that a path swapped for a FIFO cannot hang the open; the checks are made
  // again on what was opened, and the length streamed is the opened file's.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail("Could not open the selected file: " + errno_text(errno));
  if (::fstat(fd.get(), &st) != 0) return fail("Could not inspect the selected file: " + errno_text(errno));
  QOR_CHECK(check_upload(st, limit));
  // The descriptor stays owned by fd here, which outlives the call, so upload only borrows it.
  return upload(endpoint, fd.get(), static_cast<std::uint64_t>(st.st_size), {});
}

Result<json::Value> EngineLink::upload_image_bytes(EngineEndpoint endpoint, std::string_view bytes) const {
  return upload(endpoint, -1, 0, bytes);
}

// The sign of fd picks the body: zero or above streams length bytes from the descriptor and
// ignores bytes, below zero sends bytes and ignores length.
Result<json::Value> EngineLink::upload(EngineEndpoint endpoint, int fd, std::uint64_t length,
                                       std::string_view bytes) const {
  auto exchange = detail::HttpExchange::create(timeout(kEngineUploadTimeout), timeout(kEngineUploadConnectTimeout));
  if (!exchange) return fail(detail::kPrepareConnection + exchange.error().message);
  auto url = detail::engine_url(options_.base_address, engine_route_path(endpoint));
  if (!url) return fail(detail::kPrepareConnection + url.error().message);
  exchange->set_target("POST", std::move(url).value());
  exchange->add_header("Content-Type: application/octet-stream");
  // A credential error is returned with its own text, without the connection prefix that the other
  // preparation errors get.
  QOR_TRY(std::string credential, this->credential());
  auto request_id = new_request_id();
  if (!request_id) return fail(detail::kPrepareConnection + request_id.error().message);
  exchange->add_header("X-Qor-Session: " + credential);
  exchange->add_header("X-Qor-Request-ID: " + *request_id);
  if (fd >= 0) {
    exchange->set_file_body(fd, length);
  } else {
    exchange->set_body(bytes);
  }
  return detail::json_reply(exchange->perform());
}

}  // namespace qor::app::engine
