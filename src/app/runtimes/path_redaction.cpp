/*
 * Screens a text as a whole: one path in it replaces everything.
 */
#include "app/runtimes/path_redaction.hpp"

namespace qor::app::runtimes {

std::string redact_path_text(std::string_view text, std::string_view fallback) {
  return std::string(contains_path_text(text) ? fallback : text);
}

}  // namespace qor::app::runtimes
