#pragma once
// The command router: admits calls from the main window only, finds the command by its exact
// name, extracts the declared arguments and runs the body on the event-loop thread (synchronous
// commands) or on the worker pool (asynchronous ones). Each subsystem installs its bodies with
// `install`; a command without a body answers "This command is not available yet.".
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/command_table.hpp"
#include "app/shell/shell.hpp"
#include "app/shell/worker_pool.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::app::shell {

inline constexpr std::string_view kForeignWindow = "App commands are unavailable in this window.";
inline constexpr std::string_view kNotAvailable = "This command is not available yet.";

// The arguments of one call after extraction: every declared JSON argument is present with its
// declared type (an optional one may be null), so the typed reads below cannot fail for a
// declared key.
class CallArgs {
 public:
  CallArgs(App& app, std::shared_ptr<Window> window) : app_(app), window_(std::move(window)) {}

  // The extracted value; null for an optional argument that was absent.
  const json::Value& value(std::string_view key) const;
  std::string string(std::string_view key) const;
  std::optional<std::string> optional_string(std::string_view key) const;
  bool boolean(std::string_view key) const;
  double number(std::string_view key) const;
  std::uint32_t u32(std::string_view key) const;
  std::vector<std::string> strings(std::string_view key) const;

  App& app() const { return app_; }
  Window& window() const { return *window_; }
  // The shared object of type T (for example the engine supervisor), or nullptr.
  template <class T>
  std::shared_ptr<T> manager() const {
    return app_.state().get<T>();
  }

  void set(std::string_view key, json::Value value);

 private:
  App& app_;
  std::shared_ptr<Window> window_;
  std::map<std::string, json::Value, std::less<>> values_;
};

// A command body: its result as a JSON value (null for nothing), or its error sentence.
using CommandBody = std::function<Result<json::Value>(CallArgs& args)>;

class Router {
 public:
  explicit Router(std::shared_ptr<WorkerPool> pool = std::make_shared<WorkerPool>());

  // Installs the body of a command of the table.
  Status install(std::string_view command, CommandBody body);

  // Admission: only the web view labelled "main" reaches the commands.
  bool invoke_handler(Invocation& invocation);
  // Dispatch of a call from the main window: false when the name is not in the table.
  bool dispatch_command(Invocation& invocation);

  // Reads the declared arguments of shape from a call; the failure is the rejection text.
  static Result<CallArgs> extract_arguments(const CommandShape& shape, std::string_view args_json,
                                            App& app, std::shared_ptr<Window> window);

 private:
  struct Entry {
    const CommandShape* shape;
    CommandBody body;
  };

  static void run(const Entry& entry, Invocation& invocation);

  std::map<std::string, Entry, std::less<>> commands_;
  std::shared_ptr<WorkerPool> pool_;
};

// The body of every command until its subsystem installs one.
Result<json::Value> command_not_available(CallArgs& args);

}  // namespace qor::app::shell
