/*
 * Applies a link policy to a web view. The hook from link_policy connects on_decide_policy to the
 * view's signal; the handler asks link_verdict about the requested address, then lets WebKit load
 * it, passes it to the opener, or drops it.
 */
#include "app/webview/link_policy.hpp"

#include <glib.h>
#include <webkit2/webkit2.h>

#include <iostream>
#include <string>

#include "app/webview/schemes.hpp"

namespace qor::app::webview {
namespace {

// A plain https address: it parses, names a host, and carries no credentials (which only serve
// to make one address look like another).
bool plain_https(std::string_view uri) {
  // g_uri_parse needs a terminated string, which a string_view does not promise.
  const std::string text(uri);
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  const char* host = g_uri_get_host(parsed);
  bool plain = g_ascii_strcasecmp(g_uri_get_scheme(parsed), "https") == 0 && host && *host &&
               !g_uri_get_userinfo(parsed);
  g_uri_unref(parsed);
  return plain;
}

struct PolicyData {
  std::shared_ptr<platform::Opener> opener;
};

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  // Other decisions, such as those about a response, stay with WebKit's default. The cast below is
  // valid only for these two types.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view address = uri ? uri : "";
  LinkVerdict verdict = link_verdict(address, type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION);
  if (verdict == LinkVerdict::load) return FALSE;
  // The request is dropped before the opener is tried, so an address that fails to open outside is
  // logged and still does not load here.
  webkit_policy_decision_ignore(decision);
  if (verdict == LinkVerdict::open_outside) {
    Status opened = static_cast<PolicyData*>(data)->opener->open_url(address);
    if (!opened) std::cerr << "could not open " << address << " outside the app: " << opened.error().message << "\n";
  }
  return TRUE;
}

void drop_policy_data(gpointer data, GClosure*) { delete static_cast<PolicyData*>(data); }

}  // namespace

// An app address opened as a new window skips the first test and is refused by the second, its
// scheme not being https. The prefix ends in a slash, so a host that merely begins with
// "localhost" does not match.
LinkVerdict link_verdict(std::string_view uri, bool in_place) {
  if (in_place && uri.starts_with(kAppOriginPrefix)) return LinkVerdict::load;
  return plain_https(uri) ? LinkVerdict::open_outside : LinkVerdict::refuse;
}

ViewHook link_policy(std::shared_ptr<platform::Opener> opener) {
  return [opener = std::move(opener)](WebKitWebView* view, shell::App&) {
    // Each view gets its own PolicyData, freed with the signal connection; the opener is shared.
    g_signal_connect_data(view, "decide-policy", G_CALLBACK(on_decide_policy), new PolicyData{opener},
                          drop_policy_data, GConnectFlags(0));
  };
}

}  // namespace qor::app::webview
