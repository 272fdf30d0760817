/*
 * Runs a generation start as a fixed sequence: admission, a fresh model registry from the engine,
 * validation against that registry and the LoRA library, then the generate request. A failure at
 * any step returns at once and skips the rest. The retry command is a single POST outside that
 * sequence.
 */
#include "app/studio/start_generation.hpp"

#include <optional>
#include <utility>

#include "app/studio/generation_request.hpp"

namespace qor::app::studio {
namespace {

constexpr std::string_view kNoLibrary = "The LoRA library is unavailable.";

}  // namespace

Result<json::Value> start_generation(json::Value request, const GenerationServices& services) {
  // Tested before admission, so a missing library never takes the submission grant.
  if (!services.library) return fail(std::string(kNoLibrary));
  // Held until the engine has answered: the grant's destructor releases it on every return, after
  // the generate request below.
  QOR_TRY(shell::SubmissionGrant submission, services.coordinator->admit_generation_submission());
  QOR_TRY(json::Value registry,
          services.link->request({engine::EngineEndpoint::models, engine::HttpMethod::get, std::nullopt, std::nullopt}));
  QOR_TRY(json::Value validated, generation_request_task(std::move(request), std::move(registry), *services.library));
  return services.link->request(
      {engine::EngineEndpoint::generate, engine::HttpMethod::post, std::move(validated), std::nullopt});
}

Result<json::Value> retry_recovered_queue(const GenerationServices& services) {
  return services.link->request(
      {engine::EngineEndpoint::retry_recovered_queue, engine::HttpMethod::post, json::Value(json::Object{}), std::nullopt});
}

Status install_generation_commands(shell::Router& router, GenerationServices services) {
  if (!services.library) return fail(std::string(kNoLibrary));
  // Both handlers share this one constant copy. It owns the link and the library but holds the
  // coordinator as a raw pointer, so the coordinator must outlive the handlers.
  auto shared = std::make_shared<const GenerationServices>(std::move(services));
  QOR_CHECK(router.install<"start_generation">([shared](auto& args) {
    return start_generation(args.value("request"), *shared);
  }));
  QOR_CHECK(router.install<"retry_recovered_queue">([shared](auto&) { return retry_recovered_queue(*shared); }));
  return {};
}

}  // namespace qor::app::studio
