/*
 * Converts the application configuration into the shell's own context type. Identity, window size
 * and bridge script are copied out once, while assets are looked up on demand through a callback.
 */
#include "app/ui/shell_context.hpp"

#include <cstdio>
#include <memory>
#include <utility>

#include "app/ui/app_context.hpp"

namespace qor::app::ui {

shell::AppContext shell_app_context() {
  // Shared ownership lets the asset callback keep the configuration alive after this function
  // returns.
  auto context = std::make_shared<const AppContext>(build_app_context());
  shell::AppContext out;
  out.product_name = context->identity.product_name;
  out.version = context->identity.version;
  out.identifier = context->identity.identifier;
  // Without a window labelled "main", out.window keeps its default value.
  if (const WindowConfig* main = context->window("main")) {
    out.window = shell::WindowRecord{main->label,     main->title,     main->width,
                                     main->height,    main->min_width, main->min_height};
  }
  out.bridge_script = context->bridge_script;
  out.icon_asset = std::string(kBrandIcon);
  // A failed lookup is logged to stderr and becomes nullopt, so the shell never sees the error
  // text.
  out.assets = [context](std::string_view path) -> std::optional<shell::Asset> {
    auto served = serve_asset(*context, path);
    if (!served) {
      // Only a broken build gets here: every request of the page hits one of its own assets.
      std::fprintf(stderr, "%s\n", served.error().message.c_str());
      return std::nullopt;
    }
    return shell::Asset{std::move(served->content_type), std::move(served->body),
                        std::move(served->content_security_policy)};
  };
  return out;
}

}  // namespace qor::app::ui
