/*
 * Checks the path from a request to a served front-end file: percent-decoding, resolving to a
 * table key, decompressing the stored body, and choosing the content type and policy. Paths that
 * match nothing resolve to /index.html, so an unknown path yields the page and not an error. Some
 * tests use the generated table and compare bodies with the files on disk through
 * test::built_file; others build small tables to reach lookup orders and failures the real one
 * does not contain.
 */
#include "app/ui/embedded_assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/ui/app_context.hpp"
#include "app/ui/content_security_policy.hpp"
#include "dist_web.hpp"

namespace qor::app::ui {
namespace {

constexpr std::string_view kPage = "/index.html";
// The names of the script, style and icon carry a part generated by the web build, so these
// constants must change together with the built front end.
constexpr std::string_view kScript = "/assets/main-CWQD9JWk.js";
constexpr std::string_view kStyle = "/assets/main-wyImdAM0.css";
constexpr std::string_view kIcon = "/assets/qor-lens-icon-Bn4VcxbC.png";

EmbeddedAssets real_assets() { return EmbeddedAssets(embedded_asset_table(), {"'sha256-abc'"}); }

TEST(EmbeddedAssets, TableHoldsExactlyTheFourAssets) {
  std::vector<std::string_view> keys;
  for (const auto& asset : embedded_asset_table()) keys.push_back(asset.key);
  // Vector equality also fixes the order of the entries, not just which keys exist.
  EXPECT_EQ(keys, (std::vector<std::string_view>{kPage, kScript, kStyle, kIcon}));
}

TEST(EmbeddedAssets, RequestPathsResolveByTheLookupRules) {
  const EmbeddedAssets assets = real_assets();
  const struct {
    std::string_view path;
    std::string_view key;
  } cases[] = {
      {"/", kPage},
      {"", kPage},
      {"/index.html", kPage},
      {"/index", kPage},
      {"/archive", kPage},
      {"/archive/", kPage},
      {"/assets/nothing.js", kPage},
      {"//", kPage},
      {"/%", kPage},
      {kScript, kScript},
      {"/assets/main-CWQD9JWk.js/", kScript},  // one trailing "/" is dropped
      {"/assets%2Fmain%2DCWQD9JWk.js", kScript},
      {"assets/main-wyImdAM0.css", kStyle},      // the leading "/" is optional
      {"//assets/main-wyImdAM0.css", kPage},     // only one leading "/" is dropped
      {"/assets/main-wyImdAM0.css//", kPage},    // only one trailing "/" is dropped
  };
  // A path is decoded before it is looked up, so %2F works as a separator. At most one slash is
  // dropped at each end; with two, the remainder matches no key and the page is chosen.
  for (const auto& c : cases) EXPECT_EQ(assets.resolve(c.path), c.key) << c.path;
}

// For a path without an exact entry, the .html name is tried before the directory's index.html:
// /docs finds /docs.html although /docs/index.html exists too, while /guide has no .html entry and
// falls through to /guide/index.html.
TEST(EmbeddedAssets, CandidatesAreTriedInOrder) {
  static constexpr EmbeddedAsset kTable[] = {
      {"/docs/index.html", "", 0}, {"/docs.html", "", 0}, {"/guide/index.html", "", 0},
      {"/index.html", "", 0},      {"/a b", "", 0},
  };
  const EmbeddedAssets assets(kTable, {});
  EXPECT_EQ(assets.resolve("/docs"), "/docs.html");
  EXPECT_EQ(assets.resolve("/docs/"), "/docs.html");
  EXPECT_EQ(assets.resolve("/guide"), "/guide/index.html");
  EXPECT_EQ(assets.resolve("/docs/index.html"), "/docs/index.html");
  EXPECT_EQ(assets.resolve("/a%20b"), "/a b");
  // The cut-off escape stays as it is, so the path matches no key and falls back to the page.
  EXPECT_EQ(assets.resolve("/a%2"), "/index.html");
}

TEST(EmbeddedAssets, PercentDecodingLeavesBrokenEscapesAlone) {
  EXPECT_EQ(percent_decode("%41%62c"), "Abc");
  // The first % is followed by "%4", which is not a hex pair, so it is kept alone; scanning goes
  // on at the next character, where %41 becomes A.
  EXPECT_EQ(percent_decode("%%41"), "%A");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode("a%"), "a%");
  // The expected value is built with a length because a "\0" literal would compare as an empty
  // string.
  EXPECT_EQ(percent_decode("%00"), std::string(1, '\0'));
  EXPECT_EQ(percent_decode("%2f%2F"), "//");
}

TEST(EmbeddedAssets, UnknownPathServesThePageWithTheCompletedPolicy) {
  const AppContext context = build_app_context("window.__bridge = 1;");
  auto served = serve_asset(context, "/archive");
  ASSERT_TRUE(served) << served.error().message;
  EXPECT_EQ(served->key, kPage);
  EXPECT_EQ(served->content_type, "text/html");
  EXPECT_EQ(served->body, test::built_file("/index.html"));
  // The configured policy has no script-src, so completion appends one with 'self' and the hash of
  // the bridge given above.
  EXPECT_EQ(served->content_security_policy,
            context.content_security_policy + "; script-src 'self' " +
                csp_script_hash("window.__bridge = 1;"));
}

TEST(EmbeddedAssets, EveryAssetIsServedByteForByteWithItsType) {
  const EmbeddedAssets assets = real_assets();
  const struct {
    std::string_view key;
    std::string_view type;
  } cases[] = {
      {kPage, "text/html"}, {kScript, "text/javascript"}, {kStyle, "text/css"}, {kIcon, "image/png"}};
  for (const auto& c : cases) {
    auto served = assets.serve(c.key, "default-src 'self'");
    ASSERT_TRUE(served) << served.error().message;
    EXPECT_EQ(served->body, test::built_file(std::string(c.key))) << c.key;
    EXPECT_EQ(served->content_type, c.type) << c.key;
    // Only the page carries the policy.
    EXPECT_EQ(served->content_security_policy.empty(), c.key != kPage) << c.key;
  }
}

TEST(EmbeddedAssets, IconIsStoredCompressedEvenThoughThatDoesNotPay) {
  const EmbeddedAssets assets = real_assets();
  const EmbeddedAsset* icon = assets.find(kIcon);
  ASSERT_NE(icon, nullptr);
  const std::string file = test::built_file(std::string(kIcon));
  ASSERT_FALSE(file.empty());
  // The stored bytes must differ from the file, while served_size already gives the decompressed
  // length.
  EXPECT_NE(icon->body, file);
  EXPECT_EQ(icon->served_size, file.size());
  auto body = decompress_asset(*icon);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, file);
}

TEST(EmbeddedAssets, BrokenTablesAreErrorsNotCrashes) {
  // The pointer is used after the temporary EmbeddedAssets is gone, so find has to return an entry
  // of the underlying table and not of something the object owns.
  const EmbeddedAsset* real_page = real_assets().find(kPage);
  ASSERT_NE(real_page, nullptr);
  const EmbeddedAsset garbage[] = {{"/index.html", "\xff\xfe not brotli", 100}};
  // served_size must match the decompressed length exactly: one byte less or one byte more is an
  // error, even though the compressed data itself is intact.
  const EmbeddedAsset too_small[] = {{"/index.html", real_page->body, real_page->served_size - 1}};
  const EmbeddedAsset too_large[] = {{"/index.html", real_page->body, real_page->served_size + 1}};
  const EmbeddedAsset truncated[] = {
      {"/index.html", real_page->body.substr(0, real_page->body.size() / 2), real_page->served_size}};
  for (std::span<const EmbeddedAsset> table : {std::span<const EmbeddedAsset>(garbage),
                                               std::span<const EmbeddedAsset>(too_small),
                                               std::span<const EmbeddedAsset>(too_large),
                                               std::span<const EmbeddedAsset>(truncated)}) {
    auto served = EmbeddedAssets(table, {}).serve("/", "");
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().message, "Embedded asset /index.html could not be decompressed.");
  }
  // Without /index.html the fallback has no target, which is reported with a message of its own
  // and not as a decompression failure.
  const EmbeddedAsset no_page[] = {{"/other.html", "", 0}};
  auto served = EmbeddedAssets(no_page, {}).serve("/archive", "");
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().message, "The embedded front end has no page /index.html.");
}

TEST(EmbeddedAssets, ContentTypeComesFromExtensionThenBytes) {
  const struct {
    std::string_view key;
    std::string_view bytes;
    std::string_view type;
  } cases[] = {
      {"/a.html", "", "text/html"},
      {"/a.js", "", "text/javascript"},
      {"/a.mjs", "", "text/javascript"},
      {"/a.css", "", "text/css"},
      {"/a.png", "", "image/png"},
      {"/data", std::string_view("\x89PNG\r\n\x1a\n....", 12), "image/png"},
      {"/page", "\n  <!DOCTYPE HTML><html>", "text/html"},
      {"/page", "<html lang=en>", "text/html"},
      {"/dir.v2/file", "plain", "application/octet-stream"},
      {"/archive", "", "application/octet-stream"},
  };
  // Empty bytes show that the extension alone decides. Without one the bytes are examined: a PNG
  // signature, or an HTML start after whitespace and in either case. The dot in /dir.v2/file
  // belongs to the directory and does not count as an extension.
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.key, c.bytes), c.type) << c.key;
}

}  // namespace
}  // namespace qor::app::ui
