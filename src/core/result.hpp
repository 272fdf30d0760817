#pragma once
// Errors are values: Result<T> holds either a T or an Error.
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

  bool not_found() const { return code == ENOENT; }
  bool exists() const { return code == EEXIST; }

  friend bool operator==(const Error& a, const Error& b) {
    if (a.domain_ != b.domain_ || a.kind_ != b.kind_ || a.message != b.message || a.code != b.code) return false;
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

// Wraps an error for returning from a function whose result is a Result.
struct Unexpected {
  Error error;
};

inline Unexpected fail(Error e) { return {std::move(e)}; }
inline Unexpected fail(std::string message) { return {Error(std::move(message))}; }
inline Unexpected fail(const char* message) { return {Error(message)}; }
inline Unexpected fail(std::string_view message) { return {Error(std::string(message))}; }

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  Result(const T& value) : v_(std::in_place_index<0>, value) {}
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
             !std::is_same_v<std::decay_t<U>, T>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}
  Result(Unexpected&& u) : v_(std::in_place_index<1>, std::move(u.error)) {}
  Result(const Unexpected& u) : v_(std::in_place_index<1>, u.error) {}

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

  Error& error() & { assert(!has_value()); return std::get<1>(v_); }
  const Error& error() const& { assert(!has_value()); return std::get<1>(v_); }
  Error&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& { return has_value() ? value() : T(std::forward<U>(fallback)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  // Success holds no Error: the checks that pass, most of them, construct and destroy nothing.
  // (User-provided, so that `return {}` does not zero the whole object first.)
  Result() noexcept {}
  Result(Unexpected&& u) : err_(std::move(u.error)) {}
  Result(const Unexpected& u) : err_(u.error) {}

  bool has_value() const { return !err_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }

  Error& error() & { assert(!has_value()); return *err_; }
  const Error& error() const& { assert(!has_value()); return *err_; }
  Error&& error() && { assert(!has_value()); return std::move(*err_); }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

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
