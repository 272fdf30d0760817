/*
 * Checks the two steps that let an injected script run under the policy: csp_script_hash turns
 * script text into a quoted source expression, and complete_content_security_policy adds such
 * expressions to script-src, creating that directive if it is absent.
 */
#include "app/ui/content_security_policy.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qor::app::ui {
namespace {

TEST(ContentSecurityPolicy, ScriptHashIsTheBase64Sha256SourceExpression) {
  EXPECT_EQ(csp_script_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(csp_script_hash("alert(1)"), "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='");
  // The length does not depend on the input: a 32-byte digest is 44 base64 characters, and the 8
  // of 'sha256- with its opening quote plus the closing quote make 53.
  EXPECT_EQ(csp_script_hash(std::string(100000, 'x')).size(), 53u);
}

TEST(ContentSecurityPolicy, CompletionAddsHashesToScriptSrc) {
  const std::vector<std::string> one{"'sha256-A'"};
  const std::vector<std::string> two{"'sha256-A'", "'sha256-B'"};
  const std::vector<std::string> none;
  const struct {
    std::string_view configured;
    // A reference member, so the vectors must be named objects that outlive the table.
    const std::vector<std::string>& hashes;
    std::string_view completed;
  } cases[] = {
      {"default-src 'self'; img-src 'self' data:", one,
       "default-src 'self'; img-src 'self' data:; script-src 'self' 'sha256-A'"},
      {"default-src 'self'", none, "default-src 'self'; script-src 'self'"},
      {"", two, "script-src 'self' 'sha256-A' 'sha256-B'"},
      // An existing directive keeps its own sources; 'self' is not forced into it.
      {"script-src 'none'; style-src 'self'", one, "script-src 'none' 'sha256-A'; style-src 'self'"},
      {"SCRIPT-SRC https://x", one, "SCRIPT-SRC https://x 'sha256-A'"},
      // "script-src-elem" is another directive.
      {"script-src-elem 'self'", one, "script-src-elem 'self'; script-src 'self' 'sha256-A'"},
      {" default-src 'self' ;; style-src 'unsafe-inline' ; ", none,
       "default-src 'self'; style-src 'unsafe-inline'; script-src 'self'"},
  };
  // The empty policy yields script-src without a leading separator, and SCRIPT-SRC is matched
  // regardless of case yet keeps its spelling.
  for (const auto& c : cases) {
    EXPECT_EQ(complete_content_security_policy(c.configured, c.hashes), c.completed) << c.configured;
  }
}

}  // namespace
}  // namespace qor::app::ui
