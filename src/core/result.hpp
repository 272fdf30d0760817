#pragma once
// Errors are values: Result<T, E> holds either a T or an E (by default Error, a message).
// Our own type because std::expected is not usable from clang with libstdc++ 12.
#include <cassert>
#include <cerrno>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace qor {

// The kinds of one module's errors: an enumeration the module declares for itself (ZipErrorKind,
// StoreErrorKind, ...), so that each layer names its own ways to fail without knowing the others.
template <class K>
concept ErrorKind = std::is_enum_v<K>;

namespace detail {
// One address per kind enumeration: what tells two enumerations' equal values apart.
template <ErrorKind K>
inline constexpr char kErrorDomain = 0;
}  // namespace detail

// The one error of the code base: the sentence for a user or a peer, the kind callers branch on
// (none for a plain message), the system's error number behind it, and the lower error it wraps.
class Error {
 public:
  // The whole text as it is shown or sent; wrapping layers put their lead before the lower text.
  std::string message;
  // errno of the failed call behind the error; 0 when there is none.
  int code = 0;
  // A number the failure counted that callers report (the entries of a refused archive).
  std::uint64_t count = 0;
  // The lower layer's error this one wraps, when it wraps one.
  std::shared_ptr<const Error> cause;

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}
  template <ErrorKind K>
  Error(K kind, std::string text, int errno_code = 0)
      : message(std::move(text)), code(errno_code), domain_(&detail::kErrorDomain<K>), kind_(raw(kind)) {}

  // This error, naming lower as what led to it.
  Error caused_by(Error lower) && {
    cause = std::make_shared<const Error>(std::move(lower));
    return std::move(*this);
  }

  template <ErrorKind K>
  bool is(K kind) const {
    return domain_ == &detail::kErrorDomain<K> && kind_ == raw(kind);
  }
  // The kind, when it is one of K's.
  template <ErrorKind K>
  std::optional<K> kind() const {
    if (domain_ != &detail::kErrorDomain<K>) return std::nullopt;
    return static_cast<K>(kind_);
  }
  bool has_kind() const { return domain_ != nullptr; }

  bool not_found() const { return code == ENOENT; }
  bool exists() const { return code == EEXIST; }

  friend bool operator==(const Error& a, const Error& b) {
    if (a.domain_ != b.domain_ || a.kind_ != b.kind_ || a.message != b.message || a.code != b.code ||
        a.count != b.count) {
      return false;
    }
    if (!a.cause || !b.cause) return !a.cause && !b.cause;
    return *a.cause == *b.cause;
  }

 private:
  template <ErrorKind K>
  static std::uint64_t raw(K kind) {
    return static_cast<std::uint64_t>(static_cast<std::underlying_type_t<K>>(kind));
  }

  const void* domain_ = nullptr;
  std::uint64_t kind_ = 0;
};

// Wraps an error value for returning from a function whose result is Result<T, E>.
template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> fail(E&& e) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

inline Unexpected<Error> fail(std::string message) { return {Error(std::move(message))}; }
inline Unexpected<Error> fail(const char* message) { return {Error(message)}; }
inline Unexpected<Error> fail(std::string_view message) { return {Error(std::string(message))}; }

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  Result(const T& value) : v_(std::in_place_index<0>, value) {}
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
             !std::is_same_v<std::decay_t<U>, T>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Unexpected<G>&& u) : v_(std::in_place_index<1>, E(std::move(u.error))) {}
  template <class G>
    requires std::is_constructible_v<E, const G&>
  Result(const Unexpected<G>& u) : v_(std::in_place_index<1>, E(u.error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!has_value()); return std::get<1>(v_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& { return has_value() ? value() : T(std::forward<U>(fallback)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Unexpected<G>&& u) : err_(E(std::move(u.error))), ok_(false) {}
  template <class G>
    requires std::is_constructible_v<E, const G&>
  Result(const Unexpected<G>& u) : err_(E(u.error)), ok_(false) {}

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void value() const { assert(ok_); }

  E& error() & { assert(!ok_); return err_; }
  const E& error() const& { assert(!ok_); return err_; }
  E&& error() && { assert(!ok_); return std::move(err_); }

 private:
  E err_{};
  bool ok_ = true;
};

using Status = Result<void>;

// Every module's own error type has one shape: an enum member `kind` that callers branch on, and
// `std::string message() const`, the full text for a user or a peer. None of them is an Error or
// converts to one by itself: to_error() is the one way across, so every place that drops the
// kind says so.
template <class E>
concept ModuleError = requires(const E& e) {
  requires std::is_enum_v<decltype(e.kind)>;
  { e.message() } -> std::same_as<std::string>;
};

template <ModuleError E>
Error to_error(const E& e) {
  return Error(e.message());
}

// The same result with its error as a plain Error.
template <class T, ModuleError E>
Result<T> to_error(Result<T, E>&& r) {
  if (!r) return fail(to_error(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(r).value();
  }
}

}  // namespace qor

#define QOR_CONCAT_INNER(a, b) a##b
#define QOR_CONCAT(a, b) QOR_CONCAT_INNER(a, b)

// QOR_TRY(auto x, expr): evaluates expr (a Result); on error returns it, else binds the value.
#define QOR_TRY(decl, expr) QOR_TRY_IMPL(QOR_CONCAT(qor_try_, __LINE__), decl, expr)
#define QOR_TRY_IMPL(tmp, decl, expr)                                  \
  auto tmp = (expr);                                                  \
  if (!tmp.has_value()) return ::qor::fail(std::move(tmp).error());   \
  decl = std::move(tmp).value()

// QOR_CHECK(expr): evaluates expr (a Result of any type); on error returns it.
#define QOR_CHECK(expr) QOR_CHECK_IMPL(QOR_CONCAT(qor_check_, __LINE__), expr)
#define QOR_CHECK_IMPL(tmp, expr)                                      \
  do {                                                                \
    auto tmp = (expr);                                                \
    if (!tmp.has_value()) return ::qor::fail(std::move(tmp).error()); \
  } while (0)
