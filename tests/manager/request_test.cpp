// Reading the request: the shape of the document only, with the reader's texts and positions.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "manager/request.hpp"

namespace qor::manager {
namespace {

// Feeds documents to parse_manager_request and checks either the exact refusal, with its line and
// column, or the values read. A fixed context is wrapped round each action by request_with, and
// in_action works out the expected column from the length of that wrapping, so the rows need only
// offsets within the action. The context holds dummy values such as "k" for a publisher, and they
// are accepted, because the parser judges the shape and leaves the meaning to later checks.
constexpr std::string_view kContext =
    R"("context":{"storeRoot":"/s","trustedPublishers":["k"],"target":{"os":"o","cpu":"c","accelerators":["a"],"deviceFamily":"d","pythonAbis":["p"]}})";

// The action is inserted as raw text, so it may be of the wrong type or even empty; an empty one
// is how kPrefix is made.
std::string request_with(std::string_view action) {
  return R"({"format":"f","formatVersion":1,)" + std::string(kContext) + R"(,"action":)" + std::string(action) + "}";
}

// A document that parses gives "<read>", so a row that should be refused but is not fails with a
// clear text.
std::string error_of(std::string_view text) {
  auto r = parse_manager_request(text);
  return r ? "<read>" : r.error().message;
}

// The text may stop in the middle of the JSON. Such rows prove that the fault is reported as soon
// as it is met, without reading the rest.
struct Refusal {
  std::string name;
  std::string text;
  std::string message;
};

class ManagerRequestRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(ManagerRequestRefusal, NamesTheFaultAndWhereTheReaderFoundIt) {
  EXPECT_EQ(error_of(GetParam().text), GetParam().message);
}

// Cutting off the last character removes the closing brace, which in_action puts back after its
// own action text.
const std::string kPrefix = request_with("").substr(0, request_with("").size() - 1);  // up to "action":

// A refusal inside the action object, found `offset` bytes into it (by default at its end, where
// faults of the arguments held until then are reported).
Refusal in_action(std::string name, std::string action, std::string description,
                  std::optional<std::size_t> offset = std::nullopt) {
  // Columns count from 1 and the prefix has no line break, so its length plus n is the column of
  // the action's nth byte. For {"type":7} the 7 is byte 9, hence the offset 9; with no offset the
  // column is that of the action's closing brace.
  const std::size_t column = kPrefix.size() + offset.value_or(action.size());
  return {std::move(name), kPrefix + action + "}", description + " at line 1 column " + std::to_string(column)};
}

// The rows fix which fault wins. Unknown and repeated members are refused at the name, even when
// malformed text follows. With both context and action absent, context is named first. Inside an
// action an unknown type is refused at its value, byte 14 for "nope", and bad syntax is reported
// before a missing type. A null allowRollbackLoss is refused, though leaving it out is allowed.
// SecondValue adds 2 to the length: one for the blank and one for the brace after it.
INSTANTIATE_TEST_SUITE_P(
    ManagerRequest, ManagerRequestRefusal,
    ::testing::Values(
        Refusal{"StringDocument", R"("x")", "invalid type: string \"x\", expected struct ManagerRequest at line 1 column 3"},
        Refusal{"ArrayDocument", "[]", "invalid type: sequence, expected struct ManagerRequest at line 1 column 1"},
        Refusal{"UnknownMemberBeforeMalformedJson", R"({"formatx":nonsense)",
                "unknown field `formatx`, expected one of `format`, `formatVersion`, `context`, `action` at line 1 column 10"},
        Refusal{"RepeatedMember", R"({"format":"a","format":)", "duplicate field `format` at line 1 column 22"},
        Refusal{"MissingContextBeforeAction", R"({"format":"f","formatVersion":1})",
                "missing field `context` at line 1 column 32"},
        Refusal{"FloatVersion", R"({"formatVersion":1.0})",
                "invalid type: floating point `1.0`, expected u32 at line 1 column 20"},
        Refusal{"NegativeVersion", R"({"formatVersion":-1})",
                "invalid value: integer `-1`, expected u32 at line 1 column 19"},
        Refusal{"NullStoreRoot", R"({"context":{"storeRoot":null})",
                "invalid type: null, expected a string at line 1 column 28"},
        Refusal{"UnknownTargetMember", R"({"context":{"target":{"arch":)",
                "unknown field `arch`, expected one of `os`, `cpu`, `accelerators`, `deviceFamily`, `pythonAbis` "
                "at line 1 column 28"},
        in_action("StringAction", R"("list")",
                  "invalid type: string \"list\", expected internally tagged enum Action"),
        in_action("TypeNotAString", R"({"type":7})", "invalid type: integer `7`, expected variant identifier", 9),
        in_action("UnknownActionBeforeFaultyArguments", R"({"type":"nope","packagePath":})",
                  "unknown variant `nope`, expected one of `inspectPackage`, `install`, `installBaseline`, "
                  "`installBaselineBundle`, `list`, `verify`, `repair`, `activate`, `rollback`, `uninstall`, "
                  "`garbageCollect`",
                  14),
        in_action("TypeTwiceEvenWhenEqual", R"({"type":"list","type":"list"})", "duplicate field `type`", 21),
        in_action("SyntaxFaultBeforeMissingType", R"({"deploymentPath":"/d",})", "trailing comma", 24),
        in_action("MissingType", R"({"deploymentPath":"/d"})", "missing field `type`"),
        in_action("ExtraArgumentOfVerify", R"({"type":"verify","deploymentPath":"/d","x":1})",
                  "unknown field `x`, expected `deploymentPath`"),
        in_action("ArgumentTwice", R"({"deploymentPath":"/a","type":"repair","deploymentPath":"/b"})",
                  "duplicate field `deploymentPath`"),
        in_action("MissingArgumentNamesTheFirstInOrder", R"({"type":"install"})", "missing field `packagePath`"),
        in_action("NullRollbackLossFlag", R"({"type":"uninstall","manifestSha256":"a","allowRollbackLoss":null})",
                  "invalid type: null, expected a boolean"),
        in_action("CapabilityWithAnotherKey",
                  R"({"type":"uninstall","manifestSha256":"a","protectedCapabilities":[{"id":"x","name":"y"}]})",
                  "unknown field `name`, expected `id` or `version`"),
        in_action("CapabilityKeyTwice",
                  R"({"type":"uninstall","manifestSha256":"a","protectedCapabilities":[{"id":"x","id":"y","version":"1"}]})",
                  "duplicate field `id`"),
        in_action("PackageEntryOfWrongKind", R"({"type":"installBaseline","packages":["p"],"activationOrder":[]})",
                  "invalid type: string \"p\", expected struct BaselinePackageInput"),
        Refusal{"SecondValue", request_with(R"({"type":"list"})") + " {}", "trailing characters at line 1 column " +
                                                                              std::to_string(request_with(R"({"type":"list"})").size() + 2)}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

TEST(ManagerRequest, ReadsEveryMemberWhereverTheTypeStands) {
  // White space before and after the document is accepted, including a line break in front. The
  // type comes last and the capability's keys are swapped, so the arguments must be held until the
  // action is known.
  auto r = parse_manager_request(
      " \n" + request_with(R"({"protectedCapabilities":[{"version":"1","id":"cap"}],"manifestSha256":"abc",)"
                           R"("allowRollbackLoss":true,"type":"uninstall"})") +
      "\r\n\t ");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->format, "f");
  EXPECT_EQ(r->format_version, 1u);
  EXPECT_EQ(r->context.store_root, "/s");
  EXPECT_EQ(r->context.target.python_abis, std::vector<std::string>{"p"});
  const auto* u = std::get_if<action::Uninstall>(&r->action);
  // get_if returns null when another action was read, so this has to stop the test before the
  // pointer is used.
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->manifest_sha256, "abc");
  ASSERT_EQ(u->protected_capabilities.size(), 1u);
  EXPECT_EQ(u->protected_capabilities[0].id, "cap");
  EXPECT_TRUE(u->allow_rollback_loss);
  EXPECT_EQ(action_name(r->action), "uninstall");
}

TEST(ManagerRequest, UninstallDefaultsAndArgumentFreeActionsIgnoreOtherMembers) {
  auto u = parse_manager_request(request_with(R"({"type":"uninstall","manifestSha256":"abc"})"));
  ASSERT_TRUE(u) << u.error().message;
  // Leaving out the optional members gives no protected capabilities and no permission to lose the
  // rollback target, the cautious choice for both.
  EXPECT_TRUE(std::get<action::Uninstall>(u->action).protected_capabilities.empty());
  EXPECT_FALSE(std::get<action::Uninstall>(u->action).allow_rollback_loss);

  // These actions take no arguments, so unknown members are skipped, even when repeated or holding
  // an object with a repeated key. Verify, by contrast, refuses an extra x in the table above. A
  // repeated type is still refused for list.
  for (std::string_view name : {"list", "rollback", "garbageCollect"}) {
    auto r = parse_manager_request(
        request_with(R"({"x":{"y":[1,2],"y":null},"type":")" + std::string(name) + R"(","x":"again"})"));
    ASSERT_TRUE(r) << name << ": " << r.error().message;
    EXPECT_EQ(action_name(r->action), name);
  }
}

TEST(ManagerRequest, NestingOf127LevelsIsReadAnd128AreRefused) {
  auto nested = [](int levels) {
    // The document's object, the action object, and arrays inside an ignored member.
    const int arrays = levels - 2;
    // For 127 levels this writes 125 arrays inside the two objects, and for 128 it writes 126. The
    // member is one that list ignores, so the limit holds for skipped values as well.
    return request_with(R"({"type":"list","deep":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}");
  };
  EXPECT_TRUE(parse_manager_request(nested(127)));
  // Only the start of the position is compared, which leaves the column open.
  EXPECT_NE(error_of(nested(128)).find("recursion limit exceeded at line 1"), std::string::npos) << error_of(nested(128));
}

}  // namespace
}  // namespace qor::manager
