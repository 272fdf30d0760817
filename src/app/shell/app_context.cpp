/*
 * Builds a context that answers every asset request with one built-in page and its
 * content-security policy.
 */
#include "app/shell/app_context.hpp"

namespace qor::app::shell {
namespace {

// Visible content and colour, so a blank window is told apart from a loaded one.
constexpr std::string_view kPlaceholderPage = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>AI Qor Studio</title>
<style>
html, body { margin: 0; height: 100%; background: #10151c; color: #e8eef5;
  font-family: sans-serif; }
main { display: flex; flex-direction: column; align-items: center; justify-content: center;
  height: 100%; gap: 12px; }
h1 { font-size: 40px; margin: 0; color: #7cc4ff; }
p { font-size: 18px; margin: 0; }
</style>
</head>
<body>
<main><h1>AI Qor Studio</h1><p>The studio interface is not part of this build.</p></main>
</body>
</html>
)";

// The page's own style element depends on 'unsafe-inline'; scripts get no such exception.
constexpr std::string_view kPlaceholderPolicy =
    "default-src 'self'; img-src 'self' data:; media-src 'self' qor-media:; "
    "style-src 'self' 'unsafe-inline'; script-src 'self'";

}  // namespace

AppContext placeholder_app_context() {
  AppContext context;
  // The path is ignored, so even "/assets/x.js" yields the HTML page and the lookup never reports
  // a missing asset.
  context.assets = [](std::string_view) -> std::optional<Asset> {
    return Asset{"text/html", std::string(kPlaceholderPage), std::string(kPlaceholderPolicy)};
  };
  // The other fields keep their defaults: empty names, a window size of 0 and no bridge script.
  return context;
}

}  // namespace qor::app::shell
