#pragma once
// The text with ASCII letters made upper case, for cases that check a value is matched byte for
// byte (a token, a digest, a key id in another case).
#include <string>
#include <string_view>

#include "core/text.hpp"

namespace qor::test {

inline std::string ascii_uppercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

}  // namespace qor::test
