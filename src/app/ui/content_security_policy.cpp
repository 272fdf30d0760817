/*
 * Computes the hash source for a script and merges such sources into a configured policy. The
 * policy is split at semicolons, each directive is trimmed and kept in order, and the hashes are
 * appended to script-src or to a new directive at the end. Both functions are stateless and return
 * new strings.
 */
#include "app/ui/content_security_policy.hpp"

#include <vector>

#include "core/base64.hpp"
#include "core/sha256.hpp"

namespace qor::app::ui {
namespace {

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Directive names are ASCII and case-insensitive.
bool names_directive(std::string_view directive, std::string_view name) {
  // The name argument must be lower case, because only the directive's characters are folded.
  if (directive.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = directive[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  // The name must end here, so that "script-src-elem" is not taken for "script-src": its character
  // at index 10 is "-", which is neither a space nor a tab.
  return directive.size() == name.size() || directive[name.size()] == ' ' || directive[name.size()] == '\t';
}

}  // namespace

std::string csp_script_hash(std::string_view script) {
  const Sha256Digest digest = sha256_bytes(script);
  // The raw 32-byte digest is encoded, not its hex text: 44 base64 characters between an
  // 8-character prefix and the closing quote.
  return "'sha256-" + base64_encode(digest) + "'";
}

std::string complete_content_security_policy(std::string_view configured,
                                             std::span<const std::string> script_hashes) {
  std::vector<std::string> directives;
  bool has_script_src = false;
  while (!configured.empty()) {
    const std::size_t end = configured.find(';');
    std::string directive(trim(configured.substr(0, end)));
    // The last directive has no semicolon. Without this case npos + 1 would wrap to 0 and the loop
    // would read the same text forever.
    configured = end == std::string_view::npos ? std::string_view{} : configured.substr(end + 1);
    if (directive.empty()) continue;
    if (names_directive(directive, "script-src")) {
      has_script_src = true;
      for (const auto& hash : script_hashes) directive += " " + hash;
    }
    directives.push_back(std::move(directive));
  }
  // A script-src directive replaces default-src for scripts, so 'self' has to be named beside the
  // hashes or the page's own script files would be blocked.
  if (!has_script_src) {
    std::string directive = "script-src 'self'";
    for (const auto& hash : script_hashes) directive += " " + hash;
    directives.push_back(std::move(directive));
  }
  std::string policy;
  for (const auto& directive : directives) {
    if (!policy.empty()) policy += "; ";
    policy += directive;
  }
  return policy;
}

}  // namespace qor::app::ui
