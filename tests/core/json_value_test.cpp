// Editing a generic object: taking a member out leaves the others in their order.
#include "core/json_value.hpp"

#include <gtest/gtest.h>

#include "core/json_writer.hpp"

namespace qor::json {
namespace {

TEST(JsonObject, TakeRemovesEveryMemberOfTheNameAndReturnsTheFirst) {
  Object object;
  object.push_back("a", 1);
  object.push_back("b", "two");
  object.push_back("a", 3);
  object.push_back("c", nullptr);

  std::optional<Value> taken = object.take("a");
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, Value(1));
  EXPECT_EQ(to_compact(Value(object)), R"({"b":"two","c":null})");

  EXPECT_FALSE(object.take("a"));
  EXPECT_FALSE(object.take("B"));
  // A member whose value is null is still a member.
  EXPECT_EQ(object.take("c"), std::optional<Value>(Value(nullptr)));
  EXPECT_EQ(to_compact(Value(object)), R"({"b":"two"})");
}

}  // namespace
}  // namespace qor::json
