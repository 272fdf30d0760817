#pragma once
// A JSON text written by the test itself, as a value: a typo in it fails the test with the text
// instead of crashing it.
#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "core/json_reader.hpp"
#include "core/json_value.hpp"

namespace qor::test {

inline json::Value parse_json(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(value).value() : json::Value();
}

}  // namespace qor::test
