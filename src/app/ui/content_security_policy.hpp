#pragma once
// The page's Content-Security-Policy: the hash form of an admitted script, and the completion of
// the configured policy before it is sent with an HTML asset.
#include <span>
#include <string>
#include <string_view>

namespace qor::app::ui {

// "'sha256-" + the base64 SHA-256 digest of the script's bytes + "'" (53 characters): the source
// expression that admits exactly that script text.
std::string csp_script_hash(std::string_view script);

// Adds the script hashes to the policy's "script-src" directive, creating it as
// "script-src 'self' <hashes>" when the policy has none so the page's own scripts still load.
// Directives are rejoined with "; ". Nothing of the configured policy is removed or relaxed.
std::string complete_content_security_policy(std::string_view configured,
                                             std::span<const std::string> script_hashes);

}  // namespace qor::app::ui
