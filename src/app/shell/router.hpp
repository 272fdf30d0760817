#pragma once
// The command router: admits calls from the main window only, finds the command by its exact
// name, extracts the declared arguments and runs the body on the event-loop thread (synchronous
// commands) or on the worker pool (asynchronous ones). Each subsystem installs its bodies with
// `install`; the program checks at start that every command has one. A command left without a
// body (a partial wiring, as in tests) answers "This command is not included in this build.".
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/call_args.hpp"
#include "app/shell/command_table.hpp"
#include "app/shell/shell.hpp"
#include "app/shell/worker_pool.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::app::shell {

inline constexpr std::string_view kForeignWindow = "App commands are unavailable in this window.";
inline constexpr std::string_view kNotAvailable = "This command is not included in this build.";

// A command body: its result as a JSON value (null for nothing), or its error sentence.
using CommandBody = std::function<Result<json::Value>(CallArgs& args)>;

class Router {
 public:
  explicit Router(std::shared_ptr<WorkerPool> pool = std::make_shared<WorkerPool>());

  // Installs the body of the command Name, which takes its arguments as `const Args<Name>&`.
  template <CommandName Name, class Body>
  Status install(Body body) {
    return install(declared_command<Name>().name, [body = std::move(body)](CallArgs& call) -> Result<json::Value> {
      const Args<Name> args(call);
      return body(args);
    });
  }

  // Installs the body of a command of the table; it reads each argument by the table's row.
  Status install(std::string_view command, CommandBody body);

  // Fails, naming them in table order, when commands of the table have no body installed.
  Status check_every_command_has_a_body() const;

  // Admission: only the web view labelled "main" reaches the commands.
  bool invoke_handler(Invocation& invocation);
  // Dispatch of a call from the main window: false when the name is not in the table.
  bool dispatch_command(Invocation& invocation);

  // Reads the declared arguments of shape from a call; the failure is the rejection text.
  static Result<CallArgs> extract_arguments(const CommandShape& shape, std::string_view args_json,
                                            App& app, std::shared_ptr<Window> window);

#if QOR_TEST_HOOKS
  // Judges every successful answer against its command's declared result before it is sent; a
  // failure rejects the call with the check's sentence, also written to standard error. Set
  // before the first call; nullptr sends answers unchecked.
  using AnswerCheck = Status (*)(const CommandShape& command, const json::Value& answer);
  void check_answers_with(AnswerCheck check);
#endif

 private:
  // A task carries a copy, so that it never reaches back into the router.
  struct Entry {
    const CommandShape* shape;
    CommandBody body;
    bool installed = false;
#if QOR_TEST_HOOKS
    AnswerCheck check = nullptr;
#endif
  };

  static void run(const Entry& entry, Invocation& invocation);
  static void answer(const Entry& entry, Responder& responder, Result<json::Value> result);

  std::map<std::string, Entry, std::less<>> commands_;
  std::shared_ptr<WorkerPool> pool_;
};

// The body of every command until its subsystem installs one.
Result<json::Value> command_not_available(CallArgs& args);

}  // namespace qor::app::shell
