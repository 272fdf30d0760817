#pragma once
// How a command body reads the arguments of its call. The router extracts them by the command
// table; `Args<"name">` then offers only the keys the table declares for that command, each read
// as its declared type, and only the values the shell injects for it. An undeclared key, a key
// read as another type or an undeclared injection fails to build.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/shell/command_table.hpp"
#include "core/json_value.hpp"

namespace qor::app::shell {

class App;
class Window;

// The arguments of one call after extraction: every declared JSON argument is present with its
// declared type (an optional one may be null). A body reads them through `Args`, which offers
// only the keys its command declares; read here, an argument is named by the table's own row.
class CallArgs {
 public:
  CallArgs(const CommandShape& shape, App& app, std::shared_ptr<Window> window)
      : shape_(&shape), app_(app), window_(std::move(window)) {}

  const CommandShape& shape() const { return *shape_; }

  // The extracted value of one of this command's own arguments, null for an optional one that
  // was absent. An argument of another row is a programming error: std::logic_error.
  const json::Value& value(const ArgShape& arg) const;

  void set(std::size_t index, json::Value value);

 private:
  template <CommandName Name>
  friend class Args;

  const json::Value& at(std::size_t index) const { return values_[index]; }
  App& app() const { return app_; }
  Window& window() const { return *window_; }

  const CommandShape* shape_;
  App& app_;
  std::shared_ptr<Window> window_;
  std::array<json::Value, kMaxArgs> values_;
};

// How a body reads an argument; each way takes arguments of one declared type.
enum class Read { text, optional_text, flag, number, u32, texts, json };

namespace detail {
// The application's shared object of type T; a template, so that App may be incomplete here.
template <class T, class A>
std::shared_ptr<T> shared_object(A& app) {
  return app.state().template get<T>();
}

// Called only where a compile-time lookup fails; being no constant expression, the call is
// what the compiler reports.
void the_command_declares_no_such_argument();
void the_argument_is_declared_with_another_type();

consteval bool reads_as(const ArgShape& arg, Read how) {
  switch (how) {
    case Read::text:
      return arg.shape.type == ArgType::string && !arg.optional;
    case Read::optional_text:
      return arg.shape.type == ArgType::string && arg.optional;
    case Read::flag:
      return arg.shape.type == ArgType::boolean;
    case Read::number:
      return arg.shape.type == ArgType::number;
    case Read::u32:
      return arg.shape.type == ArgType::u32;
    case Read::texts:
      return arg.shape.type == ArgType::string_list;
    case Read::json:
      return arg.shape.type == ArgType::any || arg.shape.type == ArgType::record;
  }
  return false;
}
// The one way to the application object from typed arguments, for manager() below: a friend
// class, which both compilers match alike (a constrained friend function template they do not).
struct ManagerAccess;

}  // namespace detail

// A key the command Name declares, with a type that the accessor reads; built at compile time
// from the literal, so an undeclared key or one of another type fails to build.
template <CommandName Name, Read How>
class ArgKey {
 public:
  consteval ArgKey(const char* key) : index_(find(key)) {}
  constexpr std::size_t index() const { return index_; }

 private:
  static consteval std::size_t find(std::string_view key) {
    const CommandShape& shape = declared_command<Name>();
    for (std::size_t i = 0; i < shape.args.size(); ++i) {
      const ArgShape& arg = shape.args[i];
      if (arg.injected || arg.key != key) continue;
      if (!detail::reads_as(arg, How)) detail::the_argument_is_declared_with_another_type();
      return i;
    }
    detail::the_command_declares_no_such_argument();
    return 0;
  }

  std::size_t index_;
};

// The arguments of a call of the command Name, as its body reads them: only the keys the table
// declares for it, each with its declared type, and only the injected values it declares.
template <CommandName Name>
class Args {
 public:
  // The call must be one of Name; any other is a programming error: std::logic_error.
  explicit Args(const CallArgs& call) : call_(call) {
    if (&call.shape() != &declared_command<Name>()) {
      throw std::logic_error("the arguments of " + std::string(call.shape().name) + " were read as those of " +
                             std::string(Name.view()));
    }
  }

  std::string string(ArgKey<Name, Read::text> key) const { return std::string(text(key)); }
  // Viewed in place: an argument may be a pasted image of tens of megabytes.
  std::string_view text(ArgKey<Name, Read::text> key) const { return extracted(call_.at(key.index()).if_string()); }
  std::optional<std::string> optional_string(ArgKey<Name, Read::optional_text> key) const {
    const std::string* text = call_.at(key.index()).if_string();
    if (!text) return std::nullopt;
    return *text;
  }
  bool boolean(ArgKey<Name, Read::flag> key) const { return extracted(call_.at(key.index()).if_bool()); }
  double number(ArgKey<Name, Read::number> key) const {
    const std::optional<double> value = call_.at(key.index()).as_double();
    return extracted(value ? &*value : nullptr);
  }
  std::uint32_t u32(ArgKey<Name, Read::u32> key) const {
    return static_cast<std::uint32_t>(extracted(call_.at(key.index()).if_unsigned()));
  }
  std::vector<std::string> strings(ArgKey<Name, Read::texts> key) const {
    std::vector<std::string> out;
    const json::Array& items = extracted(call_.at(key.index()).if_array());
    out.reserve(items.size());
    for (const json::Value& item : items) out.push_back(extracted(item.if_string()));
    return out;
  }
  // Any JSON value, null included: the body checks it itself.
  const json::Value& value(ArgKey<Name, Read::json> key) const { return call_.at(key.index()); }

  App& app() const
    requires(injects<Name>(Injected::app))
  {
    return call_.app();
  }
  Window& window() const
    requires(injects<Name>(Injected::window))
  {
    return call_.window();
  }

 private:
  friend struct detail::ManagerAccess;

  App& application() const { return call_.app(); }

  // The router extracts every declared argument with its type; arguments that were not extracted
  // are a programming error, never an empty value.
  template <class T>
  const T& extracted(const T* value) const {
    if (!value) throw std::logic_error("an argument of " + std::string(Name.view()) + " was not extracted");
    return *value;
  }

  const CallArgs& call_;
};

// The shared object of type T (for example the engine supervisor) for a command that has the
// shell inject it, or nullptr. A free function, so that a generic body names it without
// `template`: `manager<engine::BackendManager>(args)`.
namespace detail {

struct ManagerAccess {
  template <CommandName Name>
  static App& application(const Args<Name>& args) {
    return args.application();
  }
};

}  // namespace detail

template <class T, CommandName Name>
  requires(injects<Name>(Injected::manager))
std::shared_ptr<T> manager(const Args<Name>& args) {
  return detail::shared_object<T>(detail::ManagerAccess::application(args));
}

}  // namespace qor::app::shell
