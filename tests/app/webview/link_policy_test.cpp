// The window's rule for addresses the page asks to load or open: the app's own pages load in
// place, plain https addresses go to the desktop's browser, and everything else is refused.
#include "app/webview/link_policy.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qor::app::webview {
namespace {

// One row of the table below: an address, how the page asked for it, and the answer expected.
struct Case {
  // Becomes the last part of the test's name, so GoogleTest needs it unique and made of letters,
  // digits or underscores, with no spaces.
  std::string name;
  std::string uri;
  bool in_place;
  LinkVerdict verdict;
};

class LinkPolicy : public testing::TestWithParam<Case> {};

TEST_P(LinkPolicy, GivesTheAddressItsVerdict) {
  EXPECT_EQ(link_verdict(GetParam().uri, GetParam().in_place), GetParam().verdict);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, LinkPolicy,
    testing::Values(
        Case{"AppPageLoadsInPlace", "qor-app://localhost/", true, LinkVerdict::load},
        Case{"AppPageWithFragmentLoadsInPlace", "qor-app://localhost/#archive", true, LinkVerdict::load},
        Case{"AppPageNeverOpensANewWindow", "qor-app://localhost/", false, LinkVerdict::refuse},
        Case{"AnotherAppHostIsRefused", "qor-app://elsewhere/", true, LinkVerdict::refuse},
        Case{"HttpsGoesOutside", "https://example.com/license", true, LinkVerdict::open_outside},
        Case{"HttpsNewWindowGoesOutside", "https://example.com/license", false, LinkVerdict::open_outside},
        Case{"UpperCaseSchemeGoesOutside", "HTTPS://example.com/", false, LinkVerdict::open_outside},
        Case{"CredentialsAreRefused", "https://example.com@evil.example/", false, LinkVerdict::refuse},
        Case{"HostlessHttpsIsRefused", "https:///path", false, LinkVerdict::refuse},
        Case{"PlainHttpIsRefused", "http://example.com/", false, LinkVerdict::refuse},
        Case{"FileIsRefused", "file:///etc/passwd", true, LinkVerdict::refuse},
        Case{"DataIsRefused", "data:text/html,hello", true, LinkVerdict::refuse},
        Case{"JavascriptIsRefused", "javascript:alert(1)", false, LinkVerdict::refuse},
        Case{"AnOptionLikeTextIsRefused", "--help", false, LinkVerdict::refuse},
        Case{"EmptyIsRefused", "", true, LinkVerdict::refuse}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace qor::app::webview
