#include "core/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>

namespace {

qor::Result<int> half(int n) {
  if (n % 2 != 0) return qor::fail("odd number");
  return n / 2;
}

qor::Result<int> quarter(int n) {
  QOR_TRY(int h, half(n));
  QOR_TRY(int q, half(h));
  return q;
}

qor::Status check_even(int n) {
  QOR_CHECK(half(n));
  return {};
}

TEST(Result, PropagatesTheFirstError) {
  EXPECT_EQ(*quarter(8), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "odd number");
  EXPECT_TRUE(check_even(4));
  EXPECT_EQ(check_even(3).error().message, "odd number");
}

TEST(Result, HoldsMoveOnlyValuesAndTypedErrors) {
  enum class Kind { a, b };
  qor::Result<std::unique_ptr<int>, Kind> r = std::make_unique<int>(5);
  ASSERT_TRUE(r);
  auto p = std::move(r).value();
  EXPECT_EQ(*p, 5);
  qor::Result<std::unique_ptr<int>, Kind> e = qor::fail(Kind::b);
  EXPECT_EQ(e.error(), Kind::b);
}

// A module error in miniature: a kind and the text it shows.
struct ShapedError {
  enum class Kind { refused } kind = Kind::refused;
  std::string detail;
  std::string message() const { return "refused: " + detail; }
};

TEST(Result, ModuleErrorsBecomePlainErrorsOnlyThroughToError) {
  static_assert(qor::ModuleError<ShapedError>);
  static_assert(!std::is_convertible_v<ShapedError, qor::Error>);
  static_assert(!std::is_constructible_v<qor::Status, qor::Unexpected<ShapedError>>);

  EXPECT_EQ(qor::to_error(ShapedError{.detail = "x"}), qor::Error("refused: x"));
  qor::Result<int, ShapedError> failed = qor::fail(ShapedError{.detail = "y"});
  EXPECT_EQ(qor::to_error(std::move(failed)).error().message, "refused: y");
  EXPECT_EQ(*qor::to_error(qor::Result<int, ShapedError>(4)), 4);
  EXPECT_TRUE(qor::to_error(qor::Result<void, ShapedError>()));
}

}  // namespace
