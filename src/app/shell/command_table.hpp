#pragma once
// The front end's command table: every command's name, where its body runs, the arguments it
// declares, in order, and whether the page guards it as a native dialog. The build writes the
// page's typed view of it (web/src/generated/commands.ts) from this table.
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qor::app::shell {

enum class Mode { sync, async };

// The JSON type an argument is read as.
enum class ArgType {
  string,       // a JSON string
  boolean,      // true or false
  number,       // any JSON number, read as a double
  u32,          // an integer from 0 to 4294967295
  string_list,  // an array of strings
  any,          // any JSON value, null included
};

// Arguments the shell supplies itself; never read from the JSON object.
enum class Injected { window, app, manager };

struct RecordShape;

struct ArgShape {
  std::string_view key;  // the JSON key; empty for an injected argument
  ArgType type = ArgType::any;
  // An optional argument reads an absent key or null as none.
  bool optional = false;
  std::optional<Injected> injected;
  // An object argument the page sends as a named record: the page's typed view checks its
  // members. The router still reads it as any value; the command body checks it itself.
  const RecordShape* record = nullptr;
};

// A record the page sends as one argument: its type name and members, in declared order.
struct RecordShape {
  std::string_view name;
  std::vector<ArgShape> fields;
};

// Whether the page holds its native-dialog guard around a call: such a command opens a native
// file or folder dialog, during which the window loses focus without the user leaving the app.
enum class Guard { none, dialog };

struct CommandShape {
  std::string_view name;
  Mode mode;
  std::vector<ArgShape> args;
  Guard guard = Guard::none;
};

// All commands, in the table's order.
std::span<const CommandShape> command_table();

}  // namespace qor::app::shell
