// Writes the page's typed view of the native command table, web/src/generated/commands.ts: every
// command with the JSON arguments it declares and the shape of its answer, the records they name,
// the events' payloads, the commands the page's dialog guard covers, and the names the injected
// bridge shares with the shell. The build runs it before the web build, so a command, argument or
// answer member the table does not hold fails the page's type check. A record the table names but
// does not hold, or holds but never uses, fails here.
// Usage: qor_command_types <out.ts> [<root> <input>...]. An unchanged text leaves the file
// untouched, so an edit of the table that changes nothing the page sees does not rebuild the
// front end. With inputs (the files the table is written from, relative to root) it also writes
// command-table.sha256 beside the file, their digests as sha256sum writes them, by which the
// page's checks tell a file written from the table they hold from one left by an older build.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/bridge_script.hpp"
#include "app/shell/command_table.hpp"
#include "core/sha256.hpp"

namespace {

using qor::app::shell::ArgShape;
using qor::app::shell::ArgType;
using qor::app::shell::CommandShape;
using qor::app::shell::EventShape;
using qor::app::shell::Guard;
using qor::app::shell::RecordShape;
using qor::app::shell::Shape;

// Command names, keys and record names are written bare, so each must be a plain script
// identifier.
bool is_identifier(std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Why the table cannot be written; the first problem found wins.
struct Problem {
  std::string text;
  void note(std::string sentence) {
    if (text.empty()) text = std::move(sentence);
  }
};

// Which way a value crosses: what the page sends may be any value it holds (never undefined);
// what it receives is JSON it must look into.
enum class Way { sent, received };

std::string script_type(const Shape& shape, Way way, Problem& problem);

std::string scalar_type(ArgType type, std::string_view record, Way way, Problem& problem) {
  switch (type) {
    case ArgType::string:
      return "string";
    case ArgType::boolean:
      return "boolean";
    case ArgType::number:
    case ArgType::u32:
      return "number";
    case ArgType::string_list:
      return "readonly string[]";
    case ArgType::any:
      // What the page sends inside a record it builds from values of its own.
      return way == Way::sent ? "unknown" : "JsonValue";
    case ArgType::none:
      return "null";
    case ArgType::record:
      if (!qor::app::shell::find_record(record)) problem.note("the table names no record " + std::string(record));
      return std::string(record);
    case ArgType::list:
    case ArgType::map:
      problem.note("a list or map holds a list or map");
      return "never";
  }
  return "never";
}

std::string choices_of(std::string_view choices, Problem& problem) {
  std::string out;
  while (true) {
    const std::size_t bar = choices.find('|');
    const std::string_view word = choices.substr(0, bar);
    if (word.empty() || word.find_first_of("\"\\") != std::string_view::npos) problem.note("an empty or quoted choice");
    if (!out.empty()) out += " | ";
    out += "\"" + std::string(word) + "\"";
    if (bar == std::string_view::npos) return out;
    choices.remove_prefix(bar + 1);
  }
}

// "readonly T[]", with T in brackets when it is a union.
std::string list_of(const std::string& item) {
  return "readonly " + (item.find(' ') == std::string::npos ? item : "(" + item + ")") + "[]";
}

// The values of a list or a map: a list of them holds the record it names, or any values.
std::string item_type(const Shape& shape, Way way, Problem& problem) {
  if (shape.item != ArgType::list) return scalar_type(shape.item, shape.record, way, problem);
  return list_of(scalar_type(shape.record.empty() ? ArgType::any : ArgType::record, shape.record, way, problem));
}

std::string script_type(const Shape& shape, Way way, Problem& problem) {
  std::string type;
  if (shape.type == ArgType::list) {
    type = list_of(item_type(shape, way, problem));
  } else if (shape.type == ArgType::map) {
    type = "Readonly<Record<string, " + item_type(shape, way, problem) + ">>";
  } else if (shape.type == ArgType::string && !shape.choices.empty()) {
    type = choices_of(shape.choices, problem);
  } else {
    type = scalar_type(shape.type, shape.record, way, problem);
  }
  if (shape.nullable && shape.type != ArgType::none && shape.type != ArgType::any) type += " | null";
  return type;
}

// A command's JSON arguments: an optional one may be absent or null, as the router reads it.
std::string arguments_of(const CommandShape& shape, Problem& problem) {
  std::string fields;
  for (const ArgShape& arg : shape.args) {
    if (arg.injected) continue;  // the shell's own; the page never sends it
    if (!is_identifier(arg.key)) problem.note("the key " + std::string(arg.key) + " is no plain identifier");
    if (!fields.empty()) fields += "; ";
    // Never undefined: an argument of any value still needs its key.
    const std::string type = arg.shape.type == ArgType::any ? "JsonArgument" : script_type(arg.shape, Way::sent, problem);
    fields += std::string(arg.key) + (arg.optional ? "?: " : ": ") + type;
    if (arg.optional && !arg.shape.nullable) fields += " | null";
  }
  return fields.empty() ? "NoArguments" : "{ " + fields + " }";
}

// The record names a shape holds.
void names_in(const Shape& shape, std::vector<std::string_view>& names) {
  const bool container = shape.type == ArgType::list || shape.type == ArgType::map;
  const bool holds = shape.type == ArgType::record ||
                     (container && (shape.item == ArgType::record || shape.item == ArgType::list));
  if (holds && !shape.record.empty()) names.push_back(shape.record);
}

// The records reachable from the shapes, with the way each one crosses: a record the page sends
// anywhere is written for sending.
struct Reached {
  std::vector<std::string_view> sent;
  std::vector<std::string_view> all;
};

void reach(std::vector<std::string_view> names, Way way, Reached& reached) {
  std::vector<std::string_view>& seen = way == Way::sent ? reached.sent : reached.all;
  while (!names.empty()) {
    const std::string_view name = names.back();
    names.pop_back();
    bool known = false;
    for (std::string_view other : seen) known = known || other == name;
    if (known) continue;
    seen.push_back(name);
    if (way == Way::sent) reached.all.push_back(name);
    if (const RecordShape* record = qor::app::shell::find_record(name)) {
      for (const ArgShape& field : record->fields) names_in(field.shape, names);
      if (!record->base.empty()) names.push_back(record->base);
    }
  }
}

Reached reached_records() {
  Reached reached;
  std::vector<std::string_view> sent;
  std::vector<std::string_view> received;
  for (const CommandShape& shape : qor::app::shell::command_table()) {
    for (const ArgShape& arg : shape.args) {
      if (!arg.injected) names_in(arg.shape, sent);
    }
    names_in(shape.result, received);
  }
  for (const EventShape& event : qor::app::shell::event_table()) names_in(event.payload, received);
  reach(sent, Way::sent, reached);
  reach(received, Way::received, reached);
  return reached;
}

bool contains(const std::vector<std::string_view>& names, std::string_view name) {
  for (std::string_view other : names) {
    if (other == name) return true;
  }
  return false;
}

// A type alias rather than an interface, so that a record reads as an object of unknown values
// wherever the page takes one.
std::string record_type(const RecordShape& record, Way way, Problem& problem) {
  std::string out = "/** " + std::string(record.about) + " */\nexport type " + std::string(record.name) + " = ";
  if (!record.base.empty()) {
    if (!qor::app::shell::find_record(record.base)) problem.note("the table names no record " + std::string(record.base));
    out += std::string(record.base) + " & ";
  }
  out += "{\n";
  for (const ArgShape& field : record.fields) {
    if (!is_identifier(field.key)) problem.note("the member " + std::string(field.key) + " is no plain identifier");
    out += "  " + std::string(field.key) + (field.optional ? "?: " : ": ") + script_type(field.shape, way, problem) + ";\n";
  }
  if (record.open) out += std::string("  [member: string]: ") + (way == Way::sent ? "unknown" : "JsonValue") + ";\n";
  return out + "};\n";
}

// The whole file; empty with the reason set when the table cannot be written.
std::string render(Problem& problem) {
  std::ostringstream out;
  out << "// Generated by the build from the native command table (src/app/shell/command_table.hpp and\n"
         "// command_table.cpp) by devkit/command_types; do not edit.\n"
         "\n"
         "/** Any JSON value; not undefined, which JSON.stringify would drop, leaving the key missing. */\n"
         "export type JsonArgument = {} | null;\n"
         "\n"
         "/** Any JSON value, as an answer or an event carries it. */\n"
         "export type JsonValue = string | number | boolean | null | readonly JsonValue[] | { readonly [key: string]: JsonValue };\n"
         "\n"
         "/** A command that declares no JSON argument. */\n"
         "export type NoArguments = Record<string, never>;\n";
  const Reached reached = reached_records();
  std::vector<std::string_view> written;
  for (const RecordShape& record : qor::app::shell::record_table()) {
    if (!is_identifier(record.name)) problem.note("the record name " + std::string(record.name) + " is no plain identifier");
    if (contains(written, record.name)) problem.note("the table holds the record " + std::string(record.name) + " twice");
    written.push_back(record.name);
    std::vector<std::string_view> keys;
    for (const ArgShape& field : record.fields) {
      if (contains(keys, field.key)) problem.note(std::string(record.name) + " holds the member " + std::string(field.key) + " twice");
      keys.push_back(field.key);
    }
    if (!contains(reached.all, record.name)) {
      problem.note("no command or event uses the record " + std::string(record.name));
      continue;
    }
    out << "\n" << record_type(record, contains(reached.sent, record.name) ? Way::sent : Way::received, problem);
  }
  out << "\n/** The JSON arguments of every command, by key; the shell supplies its injected ones itself. */\n"
         "export interface CommandArguments {\n";
  for (const CommandShape& shape : qor::app::shell::command_table()) {
    if (!is_identifier(shape.name)) problem.note("the command name " + std::string(shape.name) + " is no plain identifier");
    out << "  " << shape.name << ": " << arguments_of(shape, problem) << ";\n";
  }
  out << "}\n"
         "\n"
         "/** What every command answers. */\n"
         "export interface CommandResults {\n";
  for (const CommandShape& shape : qor::app::shell::command_table()) {
    out << "  " << shape.name << ": " << script_type(shape.result, Way::received, problem) << ";\n";
  }
  out << "}\n"
         "\n"
         "export type CommandName = keyof CommandArguments;\n"
         "\n"
         "/** What every native event carries. */\n"
         "export interface EventPayloads {\n";
  for (const EventShape& event : qor::app::shell::event_table()) {
    out << "  \"" << event.name << "\": " << script_type(event.payload, Way::received, problem) << ";\n";
  }
  out << "}\n"
         "\n"
         "export type EventName = keyof EventPayloads;\n"
         "\n"
         "/** Commands that open a native file or folder dialog: the page's dialog guard covers them. */\n"
         "export const GUARDED_COMMANDS = [\n";
  for (const CommandShape& shape : qor::app::shell::command_table()) {
    if (shape.guard == Guard::dialog) out << "  \"" << shape.name << "\",\n";
  }
  out << "] as const satisfies readonly CommandName[];\n"
         "\n"
         "export type GuardedCommand = (typeof GUARDED_COMMANDS)[number];\n"
         "\n"
         "/** Names the injected bridge shares with the shell. */\n"
         "export const BRIDGE_NAMES = {\n"
         "  /** The script message channel that carries calls to the shell. */\n"
         "  channel: \""
      << qor::app::shell::kBridgeChannel
      << "\",\n"
         "  /** The page's global bridge object. */\n"
         "  global: \""
      << qor::app::shell::kBridgeGlobal
      << "\",\n"
         "  /** The page's function through which the shell hands in native events. */\n"
         "  eventHook: \""
      << qor::app::shell::kEventHook
      << "\",\n"
         "} as const;\n";
  return problem.text.empty() ? out.str() : std::string();
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes text to out unless it holds it already; a half-written file never looks up to date.
bool write_if_changed(const std::filesystem::path& out, const std::string& text) {
  std::error_code error;
  if (std::filesystem::exists(out, error) && read_all(out) == text) return true;
  std::filesystem::create_directories(out.parent_path(), error);
  const std::filesystem::path temporary = out.string() + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file.flush()) {
      std::cerr << "command types: cannot write " << temporary << "\n";
      return false;
    }
  }
  std::filesystem::rename(temporary, out, error);
  if (error) {
    std::cerr << "command types: cannot write " << out << ": " << error.message() << "\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc < 4) {
    std::cerr << "usage: qor_command_types <out.ts> [<root> <input>...]\n";
    return 2;
  }
  const std::filesystem::path out = argv[1];
  Problem problem;
  const std::string text = render(problem);
  if (!problem.text.empty()) {
    std::cerr << "command types: " << problem.text << "\n";
    return 1;
  }
  if (!write_if_changed(out, text)) return 1;
  if (argc == 2) return 0;
  const std::filesystem::path root = argv[2];
  std::string digests;
  for (int i = 3; i < argc; ++i) {
    auto digest = qor::sha256_file(root / argv[i]);
    if (!digest) {
      std::cerr << "command types: " << digest.error().message << "\n";
      return 1;
    }
    digests += digest->hex() + "  " + argv[i] + "\n";
  }
  return write_if_changed(out.parent_path() / "command-table.sha256", digests) ? 0 : 1;
}
