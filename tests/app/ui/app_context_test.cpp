/*
 * Checks what build_app_context assembles: identity, the one window, the configured policy, plugin
 * capabilities, and the bridge script with its hash. Tests that do not concern the bridge pass an
 * empty script, which leaves the other fields to be checked on their own. The last test passes its
 * own script and then uses the default argument, comparing that result with
 * injected_bridge_script. The expected values are literals, so a change to the configuration has
 * to be repeated here.
 */
#include "app/ui/app_context.hpp"

#include <gtest/gtest.h>

#include "app/ui/content_security_policy.hpp"

namespace qor::app::ui {
namespace {

TEST(AppContext, CarriesTheIdentity) {
  const AppContext context = build_app_context("");
  EXPECT_EQ(context.identity.product_name, "AI Qor Studio");
  EXPECT_EQ(context.identity.main_binary_name, "ai-qorvane-standalone");
  EXPECT_EQ(context.identity.version, "0.20.7");
  EXPECT_EQ(context.identity.identifier, "com.tessaline.qorvane.standalone");
  EXPECT_EQ(context.identity.package_name, "qorvane");
  EXPECT_EQ(context.identity.package_description,
            "NPU-optimized Snapdragon image studio for text-to-image and image-to-image workflows");
  EXPECT_EQ(context.identity.frontend_dist, "../dist-web");
  // Only the loopback prefix is fixed; the port that follows it may change without failing the
  // test.
  EXPECT_TRUE(context.identity.dev_url.starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(context.global_script_interface);
}

TEST(AppContext, HasExactlyTheMainWindow) {
  const AppContext context = build_app_context("");
  ASSERT_EQ(context.windows.size(), 1u);
  const WindowConfig* main = context.window("main");
  // Comparing addresses shows that the lookup returns the stored element and not a copy. It is an
  // ASSERT because main is dereferenced below; the next check shows that labels are
  // case-sensitive.
  ASSERT_EQ(main, &context.windows[0]);
  EXPECT_EQ(context.window("Main"), nullptr);
  EXPECT_TRUE(main->create);
  EXPECT_EQ(main->url, "index.html");
  EXPECT_EQ(main->title, "AI Qor Studio");
  EXPECT_EQ(std::pair(main->width, main->height), std::pair(1440, 900));
  EXPECT_EQ(std::pair(main->min_width, main->min_height), std::pair(900, 640));
  EXPECT_FALSE(main->max_width || main->max_height || main->x || main->y);
  EXPECT_FALSE(main->center || main->fullscreen || main->maximized || main->transparent ||
               main->always_on_top || main->always_on_bottom || main->skip_taskbar ||
               main->content_protected);
  EXPECT_TRUE(main->resizable && main->maximizable && main->minimizable && main->closable &&
              main->decorations && main->shadow && main->visible && main->focus);
}

TEST(AppContext, PolicyIsTheFiveConfiguredDirectives) {
  const AppContext context = build_app_context("");
  EXPECT_EQ(context.content_security_policy,
            "default-src 'self'; connect-src ipc:; img-src 'self' data:; "
            "media-src 'self' qor-media:; style-src 'self' 'unsafe-inline'");
}

TEST(AppContext, OnlyTheMainWindowHoldsThePluginCommands) {
  const AppContext context = build_app_context("");
  ASSERT_EQ(context.capabilities.size(), 1u);
  const Capability& granted = context.capabilities[0];
  EXPECT_EQ(granted.windows, std::vector<std::string>{"main"});
  EXPECT_EQ(granted.permissions.size(), 9u);
  // The sum runs over all nine permissions, so moving a command from one permission to another
  // still passes, while adding or dropping one does not.
  int commands = 0;
  for (const PluginPermission& permission : granted.permissions) commands += permission.commands;
  EXPECT_EQ(commands, 92);
}

TEST(AppContext, RecordsTheBridgeScriptHashAsTheOneGlobalHash) {
  const std::string bridge = "window.__QOR__ = { invoke() {}, listen() {} };";
  const AppContext context = build_app_context(bridge);
  EXPECT_EQ(context.bridge_script, bridge);
  // The whole list is compared, so a second global hash fails as surely as a wrong one.
  EXPECT_EQ(context.assets.global_script_hashes(), std::vector<std::string>{csp_script_hash(bridge)});
  EXPECT_EQ(context.assets.entries().size(), 4u);

  // The embedded bridge comes with the hash the build computed from the same bytes.
  const AppContext built = build_app_context();
  const InjectedScript embedded = injected_bridge_script();
  EXPECT_EQ(built.bridge_script, embedded.text);
  // Hashing the embedded text again catches a recorded hash that no longer matches its script.
  EXPECT_EQ(embedded.csp_hash, csp_script_hash(embedded.text));
  EXPECT_EQ(built.assets.global_script_hashes(), std::vector<std::string>{std::string(embedded.csp_hash)});
}

}  // namespace
}  // namespace qor::app::ui
