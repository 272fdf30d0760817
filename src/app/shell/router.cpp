/*
 * Turns a page call into a body's answer. The constructor gives every table row a placeholder
 * body, install replaces it, and a call then passes the window check, the name lookup, argument
 * extraction and the body, ending in the invocation's responder. Synchronous commands run in the
 * caller's thread; the others run in a pool task that owns its entry and invocation. The command
 * map has no lock, so installs must be finished before calls arrive.
 */
#include "app/shell/router.hpp"

#include <exception>
#if QOR_TEST_HOOKS
#include <iostream>
#endif
#include <stdexcept>
#include <string>
#include <utility>

#include "core/exception_text.hpp"
#include "core/json_reader.hpp"
#include "core/json_text.hpp"
#include "core/json_writer.hpp"

namespace qor::app::shell {
namespace {

std::string rejection(std::string_view key, std::string_view command, std::string_view description) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += description;
  return text;
}

// Checks a present value against the declared type; the failure is the JSON reader's description.
Status check_type(const json::Value& value, ArgType type) {
  // Only the verdict matters here: the converted value is discarded and the caller keeps the
  // original JSON value. An empty array passes as a string list, and the first item that is not a
  // string ends the check.
  switch (type) {
    case ArgType::string:
      QOR_CHECK(json::string_from(value));
      return {};
    case ArgType::boolean:
      QOR_CHECK(json::bool_from(value));
      return {};
    case ArgType::number:
      QOR_CHECK(json::float_from(value));
      return {};
    case ArgType::u32:
      QOR_CHECK(json::unsigned_from(value, 0xFFFFFFFFu, "u32"));
      return {};
    case ArgType::string_list: {
      const json::Array* items = value.if_array();
      if (!items) return fail(json::invalid_type(json::describe(value), "a sequence"));
      for (const json::Value& item : *items) QOR_CHECK(json::string_from(item));
      return {};
    }
    case ArgType::any:
    case ArgType::record:  // checked by the command body
      return {};
    case ArgType::none:
    case ArgType::list:
    case ArgType::map:
      break;  // answers' shapes: the table declares no argument so
  }
  return {};
}

}  // namespace

const json::Value& CallArgs::value(const ArgShape& arg) const {
  // The argument is identified by its address, not its key, so arg must refer to a row inside this
  // command's own table entry; a copy of the row is refused. The distance from the first row is
  // the slot, so the third declared argument reads values_[2]. Injected arguments are refused
  // because extraction never fills their slots.
  const ArgShape* first = shape_->args.begin();
  if (&arg < first || &arg >= shape_->args.end() || arg.injected) {
    throw std::logic_error("command " + std::string(shape_->name) + " declares no argument " + std::string(arg.key));
  }
  return values_[static_cast<std::size_t>(&arg - first)];
}

void CallArgs::set(std::size_t index, json::Value value) { values_[index] = std::move(value); }

Result<json::Value> command_not_available(CallArgs&) { return fail(std::string(kNotAvailable)); }

Router::Router(std::shared_ptr<WorkerPool> pool) : pool_(std::move(pool)) {
  for (const CommandShape& shape : command_table()) {
    // The installed flag stays false here, which is how the start-up check tells this placeholder
    // from a real body.
    commands_.emplace(std::string(shape.name), Entry{&shape, &command_not_available});
  }
}

Status Router::install(std::string_view command, CommandBody body) {
  auto it = commands_.find(command);
  if (it == commands_.end()) return fail("Command " + std::string(command) + " is not in the command table.");
  // Calling an empty std::function throws, so it is refused here rather than at the first call.
  if (!body) return fail("Command " + std::string(command) + " was given no body.");
  it->second.body = std::move(body);
  it->second.installed = true;
  return {};
}

Status Router::check_every_command_has_a_body() const {
  std::string missing;
  for (const CommandShape& shape : command_table()) {
    auto it = commands_.find(shape.name);
    if (it != commands_.end() && it->second.installed) continue;
    if (!missing.empty()) missing += ", ";
    missing += shape.name;
  }
  if (missing.empty()) return {};
  return fail("Commands of the table have no body: " + missing + ".");
}

bool Router::invoke_handler(Invocation& invocation) {
  // A call without a window is refused like one from a foreign window. Both return true because
  // the rejection already answered the call.
  if (invocation.window && invocation.window->label() == kMainWindow) return dispatch_command(invocation);
  invocation.responder.reject(std::string(kForeignWindow));
  return true;
}

bool Router::dispatch_command(Invocation& invocation) {
  auto it = commands_.find(invocation.command);
  // The invocation is left untouched, so the caller still holds a responder it can reject.
  if (it == commands_.end()) return false;
  if (it->second.shape->mode == Mode::sync) {
    run(it->second, invocation);
    return true;
  }
  // The responder is move-only, so the lambda captures a shared pointer and stays copyable. The
  // pointer also keeps the invocation reachable here: if the pool refuses the task, the rejection
  // must go through task->second, as the caller's responder was emptied by the move.
  auto task = std::make_shared<std::pair<Entry, Invocation>>(it->second, std::move(invocation));
  if (!pool_->submit([task] { run(task->first, task->second); })) {
    task->second.responder.reject("The command " + task->second.command + " could not be started.");
  }
  return true;
}

Result<CallArgs> Router::extract_arguments(const CommandShape& shape, std::string_view args_json, App& app,
                                           std::shared_ptr<Window> window) {
  CallArgs args(shape, app, std::move(window));
  bool needs_json = false;
  for (const ArgShape& arg : shape.args) needs_json = needs_json || !arg.injected;
  // A command with only injected arguments, or none, never parses the text, so malformed JSON does
  // not fail it.
  if (!needs_json) return args;

  json::ParseOptions options;
  options.duplicates = json::DuplicateKeys::keep_last;
  auto parsed = json::parse(args_json.empty() ? std::string_view("{}") : args_json, options);
  if (!parsed) {
    return fail("invalid args for command `" + std::string(shape.name) + "`: " + parsed.error().message);
  }
  // JSON that is not an object, such as a list, leaves this null; every argument then counts as
  // absent, and the first required one is reported as missing.
  json::Object* object = parsed->if_object();
  for (std::size_t index = 0; index < shape.args.size(); ++index) {
    const ArgShape& arg = shape.args[index];
    if (arg.injected) continue;  // supplied by the shell; a JSON key of that name is never read
    json::Value* found = object ? object->find(arg.key) : nullptr;
    // Null counts as absent only for optional arguments. For a required one it goes on to the type
    // check, so {"name": null} fails for a string but passes for a row of type any.
    if (!found || (arg.optional && found->is_null())) {
      if (arg.optional) continue;
      return fail(rejection(arg.key, shape.name,
                            "command " + std::string(shape.name) + " missing required key " +
                                std::string(arg.key)));
    }
    auto checked = check_type(*found, arg.shape.type);
    if (!checked) return fail(rejection(arg.key, shape.name, checked.error().message));
    // Moved, not copied: an argument may be a pasted image of tens of megabytes. No two declared
    // arguments share a key.
    args.set(index, std::move(*found));
  }
  return args;
}

#if QOR_TEST_HOOKS
void Router::check_answers_with(AnswerCheck check) {
  for (auto& [name, entry] : commands_) entry.check = check;
}
#endif

void Router::answer([[maybe_unused]] const Entry& entry, Responder& responder, Result<json::Value> result) {
  if (!result) {
    responder.reject(std::move(result).error().message);
    return;
  }
#if QOR_TEST_HOOKS
  if (entry.check) {
    if (auto checked = entry.check(*entry.shape, *result); !checked) {
      std::cerr << "[answer-check] " << checked.error().message << "\n" << std::flush;
      responder.reject(std::move(checked).error().message);
      return;
    }
  }
#endif
  responder.resolve(json::to_compact(*result));
}

void Router::run(const Entry& entry, Invocation& invocation) {
  // Extraction takes the application by reference, so a null pointer has to be stopped first.
  if (!invocation.app) {
    invocation.responder.reject("The command " + invocation.command + " reached no application.");
    return;
  }
  // Exceptions from extraction, the body or the answer become a rejection instead of leaving the
  // thread's loop. If the answer had already been sent, the responder is empty and the later
  // rejection is dropped.
  auto stopped = exception_from([&] {
    auto args = extract_arguments(*entry.shape, invocation.args_json, *invocation.app, invocation.window);
    if (!args) {
      invocation.responder.reject(std::move(args).error().message);
      return;
    }
    answer(entry, invocation.responder, entry.body(*args));
  });
  if (stopped) invocation.responder.reject("The command " + invocation.command + " stopped unexpectedly: " + *stopped);
}

}  // namespace qor::app::shell
