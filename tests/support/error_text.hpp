#pragma once
// The text a user would see for any error of the program, or for any result: what tests compare.
#include <string>

#include "core/json_value.hpp"
#include "core/json_writer.hpp"
#include "core/result.hpp"

namespace qor::test {

inline std::string text_of(const Error& e) { return e.message; }

// The error's text, or "ok" for a result that holds a value.
template <class T>
std::string text_of(const Result<T>& r) {
  return r ? std::string("ok") : text_of(r.error());
}

// A command's answer as one text: "ok: " and its compact JSON, or the error's text.
inline std::string answer_text(const Result<json::Value>& r) {
  return r ? "ok: " + json::to_compact(*r) : text_of(r.error());
}

}  // namespace qor::test
