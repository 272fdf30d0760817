// The paste check on its own: which sentence each bad paste gets (the order of the tests decides
// it), which headers pass, and the length bound that comes before everything else.
#include "app/studio/pasted_image.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qor::app::studio {
namespace {

constexpr const char* kPng = "iVBORw0KGgo=";  // the PNG signature

std::string message_of(std::string_view paste) {
  auto checked = check_pasted_image_data_url(paste);
  return checked ? "accepted " + std::to_string(checked->size()) + " bytes" : checked.error().message;
}

TEST(ImageCommandsPaste, TheTenHeadersPassInAnyAsciiCase) {
  for (std::string header :
       {"data:image/png;base64", "DATA:IMAGE/PNG;BASE64", "data:image/jpeg;base64", "data:image/webp;base64",
        "data:image/bmp;base64", "data:image/x-ms-bmp;base64", "data:image/gif;base64", "Data:Image/Tiff;Base64",
        "data:image/jp2;base64", "data:image/jpx;base64", "data:image/j2k;base64"}) {
    EXPECT_EQ(message_of(header + "," + kPng), "accepted 8 bytes") << header;
  }
}

TEST(ImageCommandsPaste, EachBadPasteGetsTheSentenceOfItsFirstFailingTest) {
  struct Case {
    std::string paste;
    std::string_view message;
  };
  const std::string png = "data:image/png;base64,";
  const std::vector<Case> cases = {
      {kPng, kPasteKinds},                                        // no comma
      {std::string(",") + kPng, kPasteKinds},                     // the comma first
      {"", kPasteKinds},
      {std::string("data:image/jpg;base64,") + kPng, kPasteKinds},
      {std::string("data:image/tif;base64,") + kPng, kPasteKinds},
      {std::string("data:image/png;charset=utf-8;base64,") + kPng, kPasteKinds},
      {std::string(" data:image/png;base64,") + kPng, kPasteKinds},  // the header is not trimmed
      {std::string("data:image/png;base64 ,") + kPng, kPasteKinds},
      {"data:image/png,iVBORw0KGgo=", kPasteKinds},
      {png + "iVBORw0K\nGgo=", kPasteUnreadable},
      {png + "iVBORw0K Ggo=", kPasteUnreadable},
      {png + "iVBORw0KGgo", kPasteUnreadable},  // padding left out
      {png + "iVBORw0KGgo=,", kPasteUnreadable},
      {png + "iVBORw0KGgo=,iVBORw0KGgo=", kPasteUnreadable},  // a second comma
      {png + "iVBORw0KGgp=", kPasteUnreadable},               // unused low bits set
      {png + "iVBORw0KGgo-", kPasteUnreadable},               // the URL-safe alphabet
      {png, kPasteEmpty},
      {"DATA:IMAGE/GIF;BASE64,", kPasteEmpty},
  };
  for (const Case& c : cases) EXPECT_EQ(message_of(c.paste), c.message) << c.paste;
}

TEST(ImageCommandsPaste, TheTextLengthIsJudgedBeforeAnythingElse) {
  // At the bound the text goes on to the format test; one byte more is refused for its length
  // alone, even though it is no image at all.
  std::string text(kMaxPastedTextBytes, 'x');
  EXPECT_EQ(kMaxPastedTextBytes, 69'905'322u);
  EXPECT_EQ(message_of(text), kPasteKinds);
  text.push_back('x');
  EXPECT_EQ(message_of(text), kUploadTooLarge);
}

}  // namespace
}  // namespace qor::app::studio
