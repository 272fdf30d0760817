/*
 * Drives the queue and run commands from one constant table. Each row joins a command name, an
 * engine route, a method and a function that builds the body, so queue_request can assemble any
 * call without knowing which command it serves. install_queue_commands walks the same table and
 * gives the router one handler per row.
 */
#include "app/studio/queue_commands.hpp"

#include <string>
#include <utility>


namespace qor::app::studio {
namespace {

using engine::EngineEndpoint;
using engine::HttpMethod;

// What a command sends: nothing (a GET), the empty object (an argument-free POST never sends an
// empty body), its declared keys rebuilt, or the front end's request as sent (the engine judges it).
enum class Body { none, empty_object, run_next, queue_item, request };

// Kind is settled at compile time, so each instantiation keeps a single branch and reads only the
// arguments that branch names. That matters because Name decides which arguments exist: a row with
// run_next needs a command that has index and runNext.
template <shell::CommandName Name, Body Kind>
std::optional<json::Value> body_of(const shell::CallArgs& call) {
  const shell::Args<Name> args(call);
  if constexpr (Kind == Body::none) {
    return std::nullopt;
  } else if constexpr (Kind == Body::empty_object) {
    return json::Value(json::Object{});
  } else if constexpr (Kind == Body::run_next) {
    json::Object body;
    // A call with index 3 and runNext true sends {"index": 3, "runNext": true}; other arguments
    // would not be carried along.
    body.insert_or_assign("index", args.u32("index"));
    body.insert_or_assign("runNext", args.boolean("runNext"));
    return json::Value(std::move(body));
  } else if constexpr (Kind == Body::queue_item) {
    json::Object body;
    body.insert_or_assign("queueItemId", args.string("queueItemId"));
    return json::Value(std::move(body));
  } else {
    return args.value("request");
  }
}

// Name supplies both the installed name and the argument reader, so a row cannot pair one
// command's name with another's arguments.
template <shell::CommandName Name, Body Kind>
constexpr QueueCommand queue_command(EngineEndpoint endpoint, HttpMethod method) {
  return {shell::declared_command<Name>().name, endpoint, method, body_of<Name, Kind>};
}

// Body::none goes with the GET rows and the other kinds with POST; nothing enforces this pairing,
// so keep it when adding a row.
constexpr QueueCommand kQueueCommands[] = {
    queue_command<"get_models", Body::none>(EngineEndpoint::models, HttpMethod::get),
    queue_command<"get_generation_status", Body::none>(EngineEndpoint::status, HttpMethod::get),
    queue_command<"get_runs", Body::none>(EngineEndpoint::runs, HttpMethod::get),
    queue_command<"queue_run_next", Body::run_next>(EngineEndpoint::queue_run_next, HttpMethod::post),
    queue_command<"cancel_queue_item", Body::queue_item>(EngineEndpoint::cancel_queue_item, HttpMethod::post),
    queue_command<"pause_generation", Body::empty_object>(EngineEndpoint::pause, HttpMethod::post),
    queue_command<"resume_generation", Body::empty_object>(EngineEndpoint::resume, HttpMethod::post),
    queue_command<"cancel_generation", Body::empty_object>(EngineEndpoint::cancel, HttpMethod::post),
    queue_command<"clear_generation_queue", Body::empty_object>(EngineEndpoint::clear_queue, HttpMethod::post),
    queue_command<"set_run_state", Body::request>(EngineEndpoint::run_state, HttpMethod::post),
    queue_command<"clear_reviewed_runs", Body::empty_object>(EngineEndpoint::clear_reviewed_runs, HttpMethod::post),
    queue_command<"set_model_preferences", Body::request>(EngineEndpoint::model_prefs, HttpMethod::post),
};

}  // namespace

std::span<const QueueCommand> queue_commands() { return kQueueCommands; }

engine::EngineRequest queue_request(const QueueCommand& command, const shell::CallArgs& args) {
  return {command.endpoint, command.method, command.body(args), std::nullopt};
}

Status install_queue_commands(shell::Router& router, std::shared_ptr<const engine::EngineLink> link) {
  for (const QueueCommand& command : queue_commands()) {
    // Capturing command by reference works because the table has static storage duration and
    // outlives this function; rows built locally would leave the handlers with dangling
    // references.
    QOR_CHECK(router.install(command.name, [&command, link](shell::CallArgs& args) {
      return link->request(queue_request(command, args));
    }));
  }
  return {};
}

}  // namespace qor::app::studio
