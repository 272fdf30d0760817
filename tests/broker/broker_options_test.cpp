// The broker's command line and its client principal: the argument rules in their order, the
// client SID rule, the users and groups a SID can name, and who may connect.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/broker_options.hpp"
#include "broker/client_principal.hpp"

namespace qor::broker {
namespace {

// The argument table feeds each vector to parse_broker_arguments and compares only acceptance or
// the exact error text, while the plain tests after it look at the values that come out. A SID
// passes two separate stages: the command line checks its shape, and principal_from_sid decides
// whether it names an account at all. The principals in the last test are built by hand, so
// peer_may_connect is checked without either stage.
struct ArgumentCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters and digits.
  const char* name;
  std::vector<std::string> args;
  std::string error;  // empty: accepted
};

class BrokerArguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(BrokerArguments, AreReadInOrder) {
  auto options = parse_broker_arguments(GetParam().args);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(options) << options.error().message;
  } else {
    // An assertion, because the next line may read error() only when no options were returned.
    ASSERT_FALSE(options);
    EXPECT_EQ(options.error().message, GetParam().error);
  }
}

// An option that takes a value consumes the next argument whatever it looks like: in "--manager
// --console" the second word becomes the path, console stays off, and the override is refused. The
// length limit is inclusive: "S-1-" is 4 bytes, so 180 digits make 184 and pass, while 181 make
// 185 and fail.
INSTANTIATE_TEST_SUITE_P(
    BrokerOptions, BrokerArguments,
    ::testing::Values(
        ArgumentCase{"NoneAtAll", {}, "The runtime-broker service requires --client-sid"},
        ArgumentCase{"ConsoleAlone", {"--console"}, ""},
        ArgumentCase{"AServiceWithAGroup", {"--client-sid", "S-1-22-2-1000"}, ""},
        ArgumentCase{"AWindowsGroupPassesTheRule", {"--client-sid", "S-1-5-32-545"}, ""},
        ArgumentCase{"AnUnknownArgument", {"--console", "--verbose"}, "Unsupported runtime-broker argument"},
        ArgumentCase{"ManagerLast", {"--console", "--manager"}, "--manager requires a path"},
        ArgumentCase{"StateRootLast", {"--state-root"}, "--state-root requires a path"},
        ArgumentCase{"ClientSidLast", {"--console", "--client-sid"}, "--client-sid requires a value"},
        ArgumentCase{"AManagerWithoutConsole", {"--manager", "/x"}, "Only console diagnostics may override broker paths"},
        ArgumentCase{"ConsoleTakenAsTheManagerPath", {"--manager", "--console"},
                     "Only console diagnostics may override broker paths"},
        ArgumentCase{"DoubleDash", {"--client-sid", "S-1-5--32"}, "The runtime-broker client SID is invalid"},
        ArgumentCase{"ATrailingDash", {"--client-sid", "S-1-5-"}, "The runtime-broker client SID is invalid"},
        ArgumentCase{"TooShortToHoldMore", {"--client-sid", "S-1-"}, "The runtime-broker client SID is invalid"},
        ArgumentCase{"ALetter", {"--client-sid", "S-1-5-x"}, "The runtime-broker client SID is invalid"},
        ArgumentCase{"LowerCase", {"--client-sid", "s-1-5-32"}, "The runtime-broker client SID is invalid"},
        ArgumentCase{"AnAliasGivenExplicitly", {"--console", "--client-sid", "AU"}, "The runtime-broker client SID is invalid"},
        ArgumentCase{"LongerThan184Bytes", {"--client-sid", "S-1-" + std::string(181, '5')},
                     "The runtime-broker client SID is invalid"},
        ArgumentCase{"Exactly184Bytes", {"--client-sid", "S-1-" + std::string(180, '5')}, ""}),
    [](const ::testing::TestParamInfo<ArgumentCase>& info) { return info.param.name; });

TEST(BrokerOptions, LaterValuesWinAndPathsStayAsGiven) {
  auto options = parse_broker_arguments(
      {"--console", "--state-root", "/a", "--state-root", "/b\xff", "--manager", "/m", "--client-sid", "S-1-22-1-7"});
  ASSERT_TRUE(options);
  EXPECT_TRUE(options->console);
  // The byte 0xff is not valid UTF-8, so comparing native() shows that the path is kept byte for
  // byte, and that the second --state-root replaced "/a".
  EXPECT_EQ(options->state_root->native(), "/b\xff");
  EXPECT_EQ(options->manager_path->native(), "/m");
  EXPECT_EQ(*options->client_sid, "S-1-22-1-7");
  auto console = parse_broker_arguments({"--console"});
  ASSERT_TRUE(console);
  EXPECT_FALSE(console->client_sid);  // the invoking user
}

TEST(BrokerOptions, ASidNamesAUserOrAGroupOrNothing) {
  auto user = principal_from_sid("S-1-22-1-1000");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->kind, ClientPrincipal::Kind::user);
  EXPECT_EQ(user->id, 1000u);
  auto group = principal_from_sid("S-1-22-2-0");
  ASSERT_TRUE(group);
  EXPECT_EQ(group->kind, ClientPrincipal::Kind::group);
  EXPECT_EQ(group->id, 0u);
  // These fail for different reasons: another authority, no number, a leading zero, the value
  // 2^32-1 that POSIX reserves as (uid_t)-1, a number beyond 32 bits, a branch that is neither 1
  // nor 2, and a trailing extra part.
  for (const char* sid : {"S-1-5-32-545", "S-1-22-1-", "S-1-22-1-01", "S-1-22-1-4294967295", "S-1-22-1-99999999999",
                          "S-1-22-3-5", "S-1-22-1-5-6"}) {
    EXPECT_FALSE(principal_from_sid(sid)) << sid;
  }
}

TEST(BrokerOptions, RootTheBrokersUserAndThePrincipalMayConnect) {
  const uid_t self = ::geteuid();
  const ClientPrincipal user{ClientPrincipal::Kind::user, 4242};
  const ClientPrincipal group{ClientPrincipal::Kind::group, 4243};
  auto peer = [](uid_t uid, gid_t gid, std::vector<gid_t> groups) {
    return platform::PeerCredentials{1, uid, gid, std::move(groups)};
  };
  EXPECT_TRUE(peer_may_connect(peer(0, 0, {}), user));
  // Neither gid 1 nor the empty group list matches 4243, so the uid alone admits this peer.
  EXPECT_TRUE(peer_may_connect(peer(self, 1, {}), group));
  EXPECT_TRUE(peer_may_connect(peer(4242, 1, {}), user));
  // A user principal ignores groups: gid 4243 does not help here, yet it admits the same peer on
  // the next line.
  EXPECT_FALSE(peer_may_connect(peer(4244, 4243, {}), user));
  EXPECT_TRUE(peer_may_connect(peer(4244, 4243, {}), group));
  EXPECT_TRUE(peer_may_connect(peer(4244, 1, {5, 4243}), group));
  // Were the tests run as uid 4244, this peer would be the broker's own user and rightly admitted.
  if (self != 4244) {
    EXPECT_FALSE(peer_may_connect(peer(4244, 1, {5}), group));
  }
}

}  // namespace
}  // namespace qor::broker
