// The private review and grant stores on an injected clock (lifetime, the one review, the 128
// grants, broken locks), and the redaction of deployment paths in results against real folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/runtimes/deployment_redaction.hpp"
#include "app/runtimes/runtime_tokens.hpp"
#include "core/json_writer.hpp"
#include "support/json_text.hpp"
#include "support/temp_dir.hpp"

#include "support/error_text.hpp"

namespace qor::app::runtimes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A clock the test moves by hand.
struct ManualClock {
  // A fixed start well away from the clock's epoch, so each age in these tests follows only from
  // the steps the test adds.
  TokenClock::time_point now = TokenClock::time_point() + 10h;
  // The returned function points back at this object, so the clock has to be declared before the
  // store that uses it and must not move.
  std::function<TokenClock::time_point()> fn() {
    return [this] { return now; };
  }
};


TEST(RuntimePackageReviews, ASecondReviewVoidsTheFirstAndReviewsLiveExactly1800Seconds) {
  ManualClock clock;
  RuntimePackageReviewStore store(clock.fn());
  auto first = store.store_runtime_package_review("/picked/a.qorruntime", std::string(64, 'a'));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 64u);
  EXPECT_TRUE(has_token_form(*first));
  // The store keeps the digest without checking it, so a text that is no digest goes in and comes
  // out unchanged. Checking its form is left to the caller.
  auto second = store.store_runtime_package_review("/picked/b.qorruntime", "as received");
  ASSERT_TRUE(second);
  EXPECT_EQ(test::text_of(store.take_runtime_package_review(*first)), "The runtime-package review expired. Choose it again.");

  // The age is now exactly 1800 s and the review is still valid: the limit itself is included.
  clock.now += 1800s;
  auto review = store.take_runtime_package_review(*second);
  ASSERT_TRUE(review) << review.error().message;
  EXPECT_EQ(review->package_path, "/picked/b.qorruntime");
  EXPECT_EQ(review->manifest_sha256, "as received");
  // A lookup does not consume the review.
  EXPECT_TRUE(store.take_runtime_package_review(*second));
  // One millisecond more and it has expired. This also shows that the two lookups at 1800 s did
  // not renew the review.
  clock.now += 1ms;
  EXPECT_EQ(test::text_of(store.take_runtime_package_review(*second)), "The runtime-package review expired. Choose it again.");
}

TEST(RuntimePackageReviews, LookupsCheckTheTokenFormFirstAndCompareLowerCaseBytes) {
  RuntimePackageReviewStore store;
  auto token = store.store_runtime_package_review("/p.qorruntime", std::string(64, 'a'));
  ASSERT_TRUE(token);
  // An upper-case copy has the right length and only hexadecimal characters, so it passes the form
  // check and fails only when compared with the stored token.
  std::string upper = *token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string again = "Choose the AI Runtime Package again.";
  // The two malformed tokens each break one rule: 63 characters, then 64 characters ending in 'g',
  // which is not hexadecimal. Both get the message for a bad form, not the one for an expired
  // review.
  EXPECT_EQ(test::text_of(store.take_runtime_package_review(token->substr(1))), again);
  EXPECT_EQ(test::text_of(store.take_runtime_package_review(std::string(63, 'a') + "g")), again);
  EXPECT_EQ(test::text_of(store.take_runtime_package_review(upper)), "The runtime-package review expired. Choose it again.");
  // After the discard the exact token is refused as well, with the same message as an expired one,
  // so the caller cannot tell the two apart.
  store.discard_runtime_package_review(*token);
  EXPECT_EQ(test::text_of(store.take_runtime_package_review(*token)), "The runtime-package review expired. Choose it again.");
}

TEST(RuntimePackageReviews, ABrokenLockRefusesStoreAndLookupAndADiscardDoesNothing) {
  RuntimePackageReviewStore store;
  auto token = store.store_runtime_package_review("/p.qorruntime", "x");
  ASSERT_TRUE(token);
  // Puts the store into the state of a broken lock. From here on even the correct token is
  // refused, with the message for an unavailable store.
  store.mark_broken();
  EXPECT_EQ(test::text_of(store.store_runtime_package_review("/q", "y")), std::string(kReviewStoreUnavailable));
  EXPECT_EQ(test::text_of(store.take_runtime_package_review(*token)), std::string(kReviewStoreUnavailable));
  // A discard gives nothing back to check. The test is that the call returns normally on a broken
  // store.
  store.discard_runtime_package_review(*token);
}

TEST(RuntimeDeploymentGrants, The129thGrantEvictsTheOldestAndAClearVoidsEveryGrant) {
  ManualClock clock;
  RuntimeDeploymentGrantStore store(clock.fn());
  std::vector<std::string> tokens;
  // The grants are issued at seconds 0 to 127, one second apart, which makes their ages distinct.
  // The clock stands at 128 s when the loop ends, and the store is exactly full.
  for (int i = 0; i < 128; ++i) {
    auto token = store.issue_runtime_deployment_grant("/d/" + std::to_string(i));
    ASSERT_TRUE(token);
    tokens.push_back(*token);
    clock.now += 1s;
  }
  auto newest = store.issue_runtime_deployment_grant("/d/new");
  ASSERT_TRUE(newest);
  const std::string expired = "The runtime operation grant expired. Refresh Manage Runtimes.";
  // This grant is only 128 s old, so it is gone because the 129th needed its place and not because
  // of its age. The message is the same for both.
  EXPECT_EQ(test::text_of(store.take_runtime_deployment_grant(tokens[0])), expired);
  auto second = store.take_runtime_deployment_grant(tokens[1]);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "/d/1");
  EXPECT_EQ(*store.take_runtime_deployment_grant(*newest), "/d/new");
  // A text without the form of a token gets its own message, before the store is searched.
  EXPECT_EQ(test::text_of(store.take_runtime_deployment_grant("not a token")), "Refresh Manage Runtimes and try again.");

  // The first remaining grant was issued 127 s before the newest: 1800 s after the newest it is gone.
  clock.now += 1800s;
  // With the clock at 1928 s, the grant issued at 1 s is 1927 s old and refused, while the newest,
  // issued at 128 s, is exactly 1800 s old and still accepted.
  EXPECT_EQ(test::text_of(store.take_runtime_deployment_grant(tokens[1])), expired);
  EXPECT_TRUE(store.take_runtime_deployment_grant(*newest));

  ASSERT_TRUE(store.clear_runtime_deployment_grants());
  // The grant was accepted just before the clear, so its refusal is due to the clear alone.
  EXPECT_EQ(test::text_of(store.take_runtime_deployment_grant(*newest)), expired);
  store.mark_broken();
  EXPECT_EQ(test::text_of(store.clear_runtime_deployment_grants()), std::string(kGrantStoreUnavailable));
  EXPECT_EQ(test::text_of(store.issue_runtime_deployment_grant("/d")), std::string(kGrantStoreUnavailable));
}

TEST(RuntimePathText, AbsolutePathsInEveryFormAreRecognised) {
  struct Case {
    std::string_view text;
    bool absolute;
  };
  // A drive letter needs a colon and then a slash or backslash, so "C:name" is not absolute, and
  // neither is "1:\x", whose first character is no letter. One leading slash is enough, but a
  // leading backslash must be doubled. Both styles are judged as text, whatever the platform.
  const Case cases[] = {
      {"C:\\AIQorvane\\runtimes", true}, {"c:/x", true},          {"\\\\server\\share", true},
      {"\\\\?\\C:\\x", true},            {"//host/x", true},      {"/var/lib/aiqorvane", true},
      {"/", true},                       {"C:name", false},       {"\\single", false},
      {"relative/path", false},          {"Managed Runtime", false}, {"", false},
      {"1:\\x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_absolute_path_text(c.text), c.absolute) << c.text;
}

// Returns the folder it creates, so a member can be initialised with a path that already exists on
// disk.
fs::path made(const fs::path& folder) {
  fs::create_directories(folder);
  return folder;
}

// The two managed roots of a data root, with one deployment in each.
struct ManagedRoots {
  // The order of the members matters: the temporary folder comes first because the roots and both
  // deployments are built from it.
  test::TempDir tmp;
  RuntimeRoots roots{tmp / "data/runtimes", tmp / "data/rv/r/runtimes"};
  RuntimeDeploymentGrantStore grants;
  fs::path store_deployment = made(tmp / "data/runtimes/qor-service/abc");
  fs::path volume_deployment = made(tmp / "data/rv/r/runtimes/qor-torch/def");

  // The value is changed in place and returned even when the redaction fails, so a test can see
  // how far it got. The error text is empty on success.
  json::Value redact(std::string_view text, std::string* error = nullptr) {
    json::Value value = test::parse_json(text);
    auto done = redact_runtime_deployments(value, roots, grants);
    if (error) *error = done ? "" : done.error().message;
    return value;
  }
  // Gives only the error text, so an empty string means the deployment was accepted.
  std::string refusal(std::string_view text) {
    std::string error;
    redact(text, &error);
    return error;
  }
  static std::string quoted(const fs::path& path) { return json::to_compact(json::Value(path.native())); }
};

TEST(DeploymentRedaction, ADeploymentBecomesAGrantAndPathsLeaveTheResult) {
  ManagedRoots m;
  const std::string text = R"({"deploymentPath":)" + ManagedRoots::quoted(m.store_deployment) +
                           R"(,"path":)" + ManagedRoots::quoted(m.store_deployment) +
                           R"(,"packagePath":"relative.qorruntime","runtimeId":"qor-service-windows-arm64"})";
  json::Value value = m.redact(text);
  const json::Object& object = *value.if_object();
  // Four members went in and three come out: deploymentPath has turned into deploymentGrant,
  // packagePath is gone, and path and runtimeId remain.
  ASSERT_EQ(object.size(), 3u) << json::to_compact(value);
  // Next to a deployment, the absolute "path" is replaced by a fixed label instead of being
  // removed.
  EXPECT_EQ(*object.find("path"), json::Value("Managed Runtime"));
  EXPECT_EQ(*object.find("runtimeId"), json::Value("qor-service-windows-arm64"));
  const std::string& token = *object.find("deploymentGrant")->if_string();
  ASSERT_EQ(token.size(), 64u);
  auto path = m.grants.take_runtime_deployment_grant(token);
  ASSERT_TRUE(path);
  // The grant stands for the canonical path, which can differ from the text in the result if the
  // temporary folder is reached through a link.
  EXPECT_EQ(*path, fs::canonical(m.store_deployment));

  // Without a deployment, a relative "path" stays and gets no grant; absolute texts go.
  json::Value plain =
      m.redact(R"({"path":"runtimes/x","packagePath":7,"log":"/tmp/log","drive":"C:\\x","note":"C:name","n":1})");
  // packagePath goes because of its key, even with the number 7 as its value, while log and drive
  // go because their whole text is an absolute path. "C:name" is not absolute and stays.
  EXPECT_EQ(json::to_compact(plain), R"({"path":"runtimes/x","note":"C:name","n":1})");
}

TEST(DeploymentRedaction, OnlyDeploymentsStrictlyInsideAManagedRootAreGranted) {
  ManagedRoots m;
  const fs::path elsewhere = made(m.tmp / "data/managed-models/x");
  // The link lies inside the managed root but leads out of it. It is refused below because the
  // place it resolves to is what counts, not the place where it is written.
  fs::create_directory_symlink(elsewhere, m.tmp / "data/runtimes/escape");
  const std::string outside = "The runtime manager returned a deployment outside its managed root.";
  // The root itself is refused too: a deployment has to lie below it.
  EXPECT_EQ(m.refusal(R"({"deploymentPath":)" + ManagedRoots::quoted(m.roots.store) + "}"), outside);
  EXPECT_EQ(m.refusal(R"({"deploymentPath":)" + ManagedRoots::quoted(elsewhere) + "}"), outside);
  EXPECT_EQ(m.refusal(R"({"deploymentPath":)" + ManagedRoots::quoted(m.tmp / "data/runtimes/escape") + "}"), outside);
  // This folder was never created, so it is reported as unavailable and not as outside. The path
  // is resolved before its position is judged.
  EXPECT_EQ(m.refusal(R"({"deploymentPath":)" + ManagedRoots::quoted(m.tmp / "data/runtimes-other") + "}"),
            "The managed runtime deployment is unavailable.");
  EXPECT_EQ(m.refusal(R"({"deploymentPath":"C:\\AIQorvane\\runtimes\\x"})"),
            "The managed runtime deployment is unavailable.");
  // A deployment in the mounted volume's root is granted too.
  EXPECT_EQ(m.refusal(R"({"deploymentPath":)" + ManagedRoots::quoted(m.volume_deployment) + "}"), "");

  // With both roots gone, the error names the roots and not the deployment "/x", so the roots are
  // resolved first.
  fs::remove_all(m.tmp / "data");
  EXPECT_EQ(m.refusal(R"({"deploymentPath":"/x"})"), "The managed runtime roots are unavailable.");
}

TEST(DeploymentRedaction, ArraysAreWalkedToEveryDepthAndAFailureStopsTheWalk) {
  ManagedRoots m;
  const std::string good = R"({"deploymentPath":)" + ManagedRoots::quoted(m.volume_deployment) + "}";
  std::string error;
  // The outer array has three elements: an array holding a good deployment, an object whose nested
  // list names a missing one, and a second good deployment. The failure sits in the middle, so
  // each side shows what the walk did before and after it.
  json::Value value = m.redact("[[" + good + R"(],{"runtimes":[{"deploymentPath":"/gone"}]},)" + good + "]", &error);
  EXPECT_EQ(error, "The managed runtime deployment is unavailable.");
  // The work done before the failure is not undone: the first deployment already carries its
  // grant.
  const json::Value& first = value.if_array()->at(0).if_array()->at(0);
  EXPECT_TRUE(first.find("deploymentGrant"));
  EXPECT_FALSE(first.find("deploymentPath"));
  // The walk stopped before the third element.
  EXPECT_TRUE(value.if_array()->at(2).find("deploymentPath"));
}

TEST(DeploymentRedaction, NoPathReachesThePageFromAnArrayOrUnderAPathKeyThatHoldsNoText) {
  ManagedRoots m;
  // An absolute path in an array is removed and the array closes up, leaving no gap or null; only
  // a document that is itself such a path becomes null. A deploymentPath that holds no text is
  // dropped whole, with no grant and no error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"x":["/root/secret"]})", R"({"x":[]})"},
      {R"({"x":[["keep","/root/secret",{"log":"/tmp/log","n":[1,"C:\\x"]}]]})", R"({"x":[["keep",{"n":[1]}]]})"},
      {R"(["/root/secret","\\\\server\\share",2])", "[2]"},
      {R"({"deploymentPath":7})", "{}"},
      {R"({"deploymentPath":{"inner":"/root/secret"},"runtimeId":"r"})", R"({"runtimeId":"r"})"},
      {R"({"deploymentPath":["/root/secret"]})", "{}"},
      {R"("/root/secret")", "null"},
      {R"("runtimes/x")", R"("runtimes/x")"},
  };
  for (const auto& [text, redacted] : cases) {
    std::string error;
    const json::Value value = m.redact(text, &error);
    // None of these shapes counts as a failure. They are cleaned and the walk goes on.
    EXPECT_EQ(error, "") << text;
    EXPECT_EQ(json::to_compact(value), redacted) << text;
  }
}

TEST(DeploymentRedaction, APathInsideASentenceIsReplacedWhereItStands) {
  ManagedRoots m;
  const std::string store = m.tmp.path().string() + "/data";
  // Here the path is only part of a text, so it is replaced and the rest of the sentence is kept.
  // It ends at a space, comma, bracket or tick, but between quotes it runs to the closing quote,
  // so "/root/my engine/app.py" is taken as one path in spite of its space. A file address is
  // replaced, while a web address and "3/4 and/or 16:9" stay.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"issues":["installed runtime is outside its signed identity path: expected )" + store +
           "/runtimes/qor-service/abc, got " + store + R"(/abc"]})",
       R"({"issues":["installed runtime is outside its signed identity path: expected [private path], got [private path]"]})"},
      {R"({"error":"Runtime Broker refused file:///root/secret/manifest.json"})",
       R"({"error":"Runtime Broker refused [private path]"})"},
      {R"({"detail":"after a colon:/root/a, a bracket [/root/b], a tick `/root/c` and a comma,/root/d"})",
       R"({"detail":"after a colon:[private path], a bracket [[private path]], a tick `[private path]` and a comma,[private path]"})"},
      {R"({"engineRestartError":"Could not start \"/root/my engine/app.py\"."})",
       R"({"engineRestartError":"Could not start \"[private path]\"."})"},
      // A key that names a path goes with its value; texts that only look like paths stay.
      {R"({"/root/secret":1,"see /root/x":2,"licence":"https://licence.example/LICENSE","ratio":"3/4 and/or 16:9"})",
       R"({"licence":"https://licence.example/LICENSE","ratio":"3/4 and/or 16:9"})"},
      {R"("a whole text naming /root/secret")", R"("a whole text naming [private path]")"},
  };
  for (const auto& [text, redacted] : cases) {
    std::string error;
    const json::Value value = m.redact(text, &error);
    EXPECT_EQ(error, "") << text;
    EXPECT_EQ(json::to_compact(value), redacted) << text;
  }
}

}  // namespace
}  // namespace qor::app::runtimes
