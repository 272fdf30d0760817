/*
 * Checks the context handed to the shell: identity and window values, the bridge script to inject,
 * and the callable that serves assets by path. Bodies and the script are compared with the files
 * of the web build, which ties the embedded data to what was built.
 */
#include "app/ui/shell_context.hpp"

#include <gtest/gtest.h>

#include "app/ui/app_context.hpp"
#include "app/ui/content_security_policy.hpp"
#include "dist_web.hpp"

namespace qor::app::ui {
namespace {

TEST(ShellContext, InjectsTheBuiltBridgeAndServesThePageUnderAPolicyAdmittingIt) {
  const shell::AppContext context = shell_app_context();
  EXPECT_EQ(context.product_name, "AI Qor Studio");
  EXPECT_EQ(context.version, "0.20.7");
  EXPECT_EQ(context.identifier, "com.tessaline.qorvane.standalone");
  EXPECT_EQ(context.window.label, "main");
  EXPECT_EQ(context.window.title, "AI Qor Studio");
  EXPECT_EQ(std::pair(context.window.width, context.window.height), std::pair(1440, 900));
  EXPECT_EQ(std::pair(context.window.min_width, context.window.min_height), std::pair(900, 640));

  // The bridge the web build wrote, byte for byte; its hash, recorded when it was embedded, is
  // the hash of exactly these bytes.
  const std::string bridge = test::built_file("/injected/bridge.js");
  // Two empty strings would pass the comparison below, so an empty file is ruled out first.
  EXPECT_FALSE(bridge.empty());
  EXPECT_EQ(context.bridge_script, bridge);
  EXPECT_NE(bridge.find("__QOR__"), std::string::npos);

  ASSERT_TRUE(context.assets);
  const auto page = context.assets("/archive");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->content_type, "text/html");
  EXPECT_EQ(page->body, test::built_file("/index.html"));
  // The expected hash is computed from the file on disk, so the page's policy admits exactly the
  // script that was built.
  EXPECT_EQ(page->content_security_policy, build_app_context().content_security_policy +
                                               "; script-src 'self' " +
                                               csp_script_hash(bridge));
  EXPECT_EQ(context.icon_asset, "/assets/qor-lens-icon-Bn4VcxbC.png");
  // The icon goes through the same callable as the page, which proves that icon_asset is a key it
  // can serve. As an image it carries no policy.
  const auto icon = context.assets(context.icon_asset);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->content_type, "image/png");
  EXPECT_EQ(icon->body, test::built_file("/assets/qor-lens-icon-Bn4VcxbC.png"));
  EXPECT_EQ(icon->content_security_policy, "");
}

}  // namespace
}  // namespace qor::app::ui
