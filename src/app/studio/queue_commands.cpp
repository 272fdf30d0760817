#include "app/studio/queue_commands.hpp"

#include <string>
#include <utility>


namespace qor::app::studio {
namespace {

using engine::EngineEndpoint;
using engine::HttpMethod;

std::optional<json::Value> no_body(const shell::CallArgs&) { return std::nullopt; }

// Argument-free POSTs send the empty object, never an empty body.
std::optional<json::Value> empty_object(const shell::CallArgs&) { return json::Value(json::Object{}); }

std::optional<json::Value> run_next_body(const shell::CallArgs& args) {
  json::Object body;
  body.insert_or_assign("index", args.u32("index"));
  body.insert_or_assign("runNext", args.boolean("runNext"));
  return json::Value(std::move(body));
}

std::optional<json::Value> queue_item_body(const shell::CallArgs& args) {
  json::Object body;
  body.insert_or_assign("queueItemId", args.string("queueItemId"));
  return json::Value(std::move(body));
}

// The front end's value as sent; the engine judges it.
std::optional<json::Value> request_body(const shell::CallArgs& args) { return args.value("request"); }

constexpr QueueCommand kQueueCommands[] = {
    {"get_models", EngineEndpoint::models, HttpMethod::get, no_body},
    {"get_generation_status", EngineEndpoint::status, HttpMethod::get, no_body},
    {"get_runs", EngineEndpoint::runs, HttpMethod::get, no_body},
    {"queue_run_next", EngineEndpoint::queue_run_next, HttpMethod::post, run_next_body},
    {"cancel_queue_item", EngineEndpoint::cancel_queue_item, HttpMethod::post, queue_item_body},
    {"pause_generation", EngineEndpoint::pause, HttpMethod::post, empty_object},
    {"resume_generation", EngineEndpoint::resume, HttpMethod::post, empty_object},
    {"cancel_generation", EngineEndpoint::cancel, HttpMethod::post, empty_object},
    {"clear_generation_queue", EngineEndpoint::clear_queue, HttpMethod::post, empty_object},
    {"set_run_state", EngineEndpoint::run_state, HttpMethod::post, request_body},
    {"clear_reviewed_runs", EngineEndpoint::clear_reviewed_runs, HttpMethod::post, empty_object},
    {"set_model_preferences", EngineEndpoint::model_prefs, HttpMethod::post, request_body},
};

}  // namespace

std::span<const QueueCommand> queue_commands() { return kQueueCommands; }

engine::EngineRequest queue_request(const QueueCommand& command, const shell::CallArgs& args) {
  return {command.endpoint, command.method, command.body(args), std::nullopt};
}

Status install_queue_commands(shell::Router& router, std::shared_ptr<const engine::EngineLink> link) {
  for (const QueueCommand& command : queue_commands()) {
    QOR_CHECK(router.install(command.name, [&command, link](shell::CallArgs& args) {
      return link->request(queue_request(command, args));
    }));
  }
  return {};
}

}  // namespace qor::app::studio
