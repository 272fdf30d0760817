#include "core/result.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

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

TEST(Result, HoldsMoveOnlyValues) {
  qor::Result<std::unique_ptr<int>> r = std::make_unique<int>(5);
  ASSERT_TRUE(r);
  auto p = std::move(r).value();
  EXPECT_EQ(*p, 5);
}

enum class ZipKind { truncated, crc };
enum class StoreKind { io, busy };

TEST(Error, KnowsItsKindOnlyWithinItsOwnEnumeration) {
  const qor::Error crc(ZipKind::crc, "crc mismatch");
  EXPECT_TRUE(crc.is(ZipKind::crc));
  EXPECT_FALSE(crc.is(ZipKind::truncated));
  // Equal values of another module's kinds are another kind.
  EXPECT_FALSE(crc.is(StoreKind::busy));
  EXPECT_EQ(crc.kind<ZipKind>(), ZipKind::crc);
  EXPECT_EQ(crc.kind<StoreKind>(), std::nullopt);

  const qor::Error plain("no kind at all");
  EXPECT_FALSE(plain.is(ZipKind::truncated));
  EXPECT_EQ(plain.kind<ZipKind>(), std::nullopt);
  EXPECT_EQ(plain.code, 0);
}

TEST(Error, CarriesItsCauseAndComparesWhole) {
  qor::Error io(StoreKind::io, "No such file or directory", ENOENT);
  const qor::Error wrapped = qor::Error(StoreKind::io, "store failed: " + io.message).caused_by(io);
  ASSERT_TRUE(wrapped.cause);
  EXPECT_EQ(*wrapped.cause, io);
  EXPECT_TRUE(wrapped.cause->not_found());
  EXPECT_FALSE(wrapped.not_found());

  struct Case {
    const char* name;
    qor::Error other;
  };
  const Case cases[] = {
      {"another kind", qor::Error(StoreKind::busy, "store failed: No such file or directory")},
      {"no kind", qor::Error("store failed: No such file or directory")},
      {"another code", qor::Error(StoreKind::io, "store failed: No such file or directory", EIO).caused_by(io)},
      {"no cause", qor::Error(StoreKind::io, "store failed: No such file or directory")},
      {"another cause",
       qor::Error(StoreKind::io, "store failed: No such file or directory").caused_by(qor::Error("x"))},
  };
  for (const Case& c : cases) EXPECT_FALSE(wrapped == c.other) << c.name;
  EXPECT_EQ(wrapped, qor::Error(StoreKind::io, "store failed: No such file or directory").caused_by(io));
}

}  // namespace
