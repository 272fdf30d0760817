/*
 * Connects the page's assistant and refine loop commands to the engine's HTTP endpoints. A command
 * body takes its argument from the router, checks it where a check exists, and posts it through
 * the shared link; the engine's reply or the error goes straight back. install_assistant_commands
 * must run once at setup to bind the bodies, which from then on share ownership of the link and
 * the library.
 */
#include "app/studio/assistant_commands.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "app/studio/prompt_request.hpp"

namespace qor::app::studio {
namespace {

using engine::EngineEndpoint;
using engine::EngineLink;
using engine::HttpMethod;

constexpr std::size_t kMinRequestIdBytes = 16;
constexpr std::size_t kMaxRequestIdBytes = 64;

Result<json::Value> post(const EngineLink& link, EngineEndpoint endpoint, json::Value body) {
  return link.request({endpoint, HttpMethod::post, std::move(body), std::nullopt});
}

bool is_request_id_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// A refine loop request that goes on without a look: the page's `request`, or the empty object
// (never an empty body) for a command that takes no argument.
template <shell::CommandName Name>
Status install_loop_forward(shell::Router& router, EngineEndpoint endpoint, std::shared_ptr<const EngineLink> link) {
  // The endpoint and the shared link are captured by value, because the body runs long after this
  // function has returned. Whether the command declares a request is settled at compile time, so
  // args.value is not even compiled for a command without one.
  return router.install<Name>([endpoint, link](auto& args) {
    if constexpr (shell::declares<Name>("request")) {
      return post(*link, endpoint, args.value("request"));
    } else {
      return post(*link, endpoint, json::Value(json::Object{}));
    }
  });
}

}  // namespace

Result<json::Value> assist_prompt(json::Value request, const EngineLink& link, const LoraLibrary& library) {
  // The registry comes first because the check needs it. If this fetch fails, its error is
  // returned and no prompt is sent.
  QOR_TRY(json::Value registry, link.request({EngineEndpoint::models, HttpMethod::get, std::nullopt, std::nullopt}));
  QOR_TRY(json::Value checked, prompt_request_task(std::move(request), std::move(registry), library));
  return post(link, EngineEndpoint::assistant_prompt, std::move(checked));
}

Result<json::Value> cancel_prompt_assistance(std::string_view request_id, const EngineLink& link) {
  // Length is counted in bytes and both ends are allowed. A 36-character UUID passes, while 15
  // characters, 65 characters or an underscore are refused before anything reaches the engine.
  if (request_id.size() < kMinRequestIdBytes || request_id.size() > kMaxRequestIdBytes ||
      !std::all_of(request_id.begin(), request_id.end(), is_request_id_byte)) {
    return fail("Invalid assistant request identifier.");
  }
  json::Object body;
  body.push_back("cancelRequestId", request_id);
  // Cancelling uses the same route as the prompt itself; only the cancelRequestId member sets the
  // two bodies apart.
  return post(link, EngineEndpoint::assistant_prompt, std::move(body));
}

Result<json::Value> start_assistant_loop(json::Value request, const EngineLink& link) {
  if (!request.is_object()) return fail("Invalid Refine request.");
  return post(link, EngineEndpoint::assistant_loop_start, std::move(request));
}

Status install_assistant_commands(shell::Router& router, AssistantServices services) {
  std::shared_ptr<const EngineLink> link = std::move(services.link);
  // Checked before the first install, so a refusal here leaves the router untouched.
  if (!services.library) return fail("The LoRA library is unavailable.");
  std::shared_ptr<const LoraLibrary> library = std::move(services.library);
  // Installation stops at the first refusal, and the bodies after it are then not installed. Each
  // lambda holds its own shared pointers, so the references passed on stay valid during a call.
  QOR_CHECK(router.install<"assist_prompt">([link, library](auto& args) {
    return assist_prompt(args.value("request"), *link, *library);
  }));
  QOR_CHECK(router.install<"cancel_prompt_assistance">([link](auto& args) {
    return cancel_prompt_assistance(args.string("requestId"), *link);
  }));
  QOR_CHECK(router.install<"start_assistant_loop">([link](auto& args) {
    return start_assistant_loop(args.value("request"), *link);
  }));
  QOR_CHECK(install_loop_forward<"get_latest_assistant_loop">(router, EngineEndpoint::assistant_loop_latest, link));
  QOR_CHECK(install_loop_forward<"clear_private_history">(router, EngineEndpoint::assistant_loop_clear, link));
  QOR_CHECK(install_loop_forward<"get_assistant_loop">(router, EngineEndpoint::assistant_loop_state, link));
  QOR_CHECK(install_loop_forward<"accept_assistant_revision">(router, EngineEndpoint::assistant_loop_accept, link));
  return install_loop_forward<"stop_assistant_loop">(router, EngineEndpoint::assistant_loop_stop, link);
}

}  // namespace qor::app::studio
