// The bundled-baseline step: the descriptor's checks in their order, the volume image's size, the
// broker's answer (verification mode, inventory) against a stand-in broker, its three lines, and
// the progress lines of the baseline operation.
#include <regex>

#include <gtest/gtest.h>

#include "app/runtimes/bundled_baseline.hpp"
#include "app/runtimes/manager_location.hpp"
#include "baseline_rig.hpp"

#include "support/error_text.hpp"

namespace qor::app::runtimes {
namespace {


// The baseline step against the rig's broker socket.
struct BaselineRun : BaselineRig {
  // Declared before the broker client because members initialise in declaration order and the
  // client's initialiser takes this pointer. The tests query the same object after a run to see
  // whether an operation is still registered.
  std::shared_ptr<RuntimeOperations> operations = std::make_shared<RuntimeOperations>(&out);
  RuntimeBrokerClient broker{endpoint(), operations, std::make_shared<RuntimeRequestCounter>()};
  RuntimeManagerLocation manager{manager_sha256};

  // The context is built from the rig's fields at the time of the call, so a test edits the
  // descriptor or the image first and then calls this.
  Result<engine::RuntimeLaunchCatalog> run() {
    BaselineContext context{manager, broker, descriptor, release, layout.runtime_volumes_dir, catalog.roots, out};
    return install_bundled_baseline(program.parent_path(), context);
  }
};

// Times come from a real clock, so they match as digits. The tests use regex_match, which has to
// consume the whole line, so an extra or missing field fails too.
const std::regex kPrepareLine(
    R"(\[runtime-bootstrap\] state=working phase=prepare percent=2 elapsed_ms=\d+ total_ms=\d+ items_total=6)");
const std::regex kCommitLine(
    R"(\[runtime-bootstrap\] state=working phase=commit-selection percent=99 elapsed_ms=\d+ total_ms=\d+ items_total=6 result=pass)");

// The mode is pasted into the pattern unescaped. That works because the modes passed here hold
// just letters and hyphens, which match themselves. The adjacent literals join before the +
// applies.
std::regex verify_line(std::string_view mode) {
  return std::regex(
      R"(\[runtime-bootstrap\] state=working phase=verify-runtime-volume percent=94 elapsed_ms=\d+ total_ms=\d+ )"
      R"(items_total=6 volume_bytes=1048576 mode=)" +
      std::string(mode));
}

TEST(BundledBaseline, ACheckpointAnswerGivesTheCatalogAfterThreeLines) {
  BaselineRun rig;
  // Declared after the rig so that it is destroyed first: its destructor joins the session
  // threads, and the script they run captures the rig by reference.
  test::FakeBroker broker(rig.layout.broker_socket);
  // Queue the script before run(). A connection that finds no script is recorded and then closed
  // without an answer.
  broker.then([&](test::BrokerPeer& peer) {
    peer.progress("installBaselineBundle", "health", "probing qor-qnn247-windows-arm64@1.0.0 now");
    peer.result(rig.answer());
  });
  auto catalog = rig.run();
  ASSERT_TRUE(catalog) << catalog.error().message;
  EXPECT_EQ(catalog->registry_generation, 7u);
  const auto lines = rig.lines();
  // Four lines, not three, because the broker's progress message is relayed between the prepare
  // and verify lines. The ASSERT ends the test on a wrong count, before the indexes below could
  // run past the end.
  ASSERT_EQ(lines.size(), 4u) << rig.out.str();
  EXPECT_TRUE(std::regex_match(lines[0], kPrepareLine)) << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(R"(\[runtime-bootstrap\] state=working phase=health percent=86 elapsed_ms=\d+ items_total=6 )"
                           R"(health_gate=qor-qnn247-windows-arm64@1.0.0)")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], verify_line("fast-verified"))) << lines[2];
  EXPECT_TRUE(std::regex_match(lines[3], kCommitLine)) << lines[3];
  ASSERT_EQ(broker.requests().size(), 1u);
  const json::Value request = test::parse_json(broker.requests()[0]);
  // Comparing the compact text pins the whole action object, so an added member would fail here as
  // well.
  EXPECT_EQ(json::to_compact(*request.find("action")), R"({"type":"installBundledBaseline"})");
  EXPECT_FALSE(rig.operations->runtime_operation_active());
}

TEST(BundledBaseline, TheModeFollowsFastPathExactly) {
  struct Case {
    std::string_view result;
    std::string_view mode;
  };
  // A missing fastPath, a non-text one and "verifiedPublication" all fall back to the full repair
  // mode. Other unlisted text is an error, and case counts: "verifiedcheckpoint" is refused. The
  // mode column holds either the mode or the error message.
  const Case cases[] = {
      {R"({})", "full-integrity-repair"},
      {R"({"fastPath":7})", "full-integrity-repair"},
      {R"({"fastPath":"verifiedPublication"})", "full-integrity-repair"},
      {R"({"fastPath":"verifiedCheckpoint"})", "fast-verified"},
      {R"({"fastPath":"verifiedImageCatalog"})", "verified-image-catalog"},
      {R"({"fastPath":"verifiedRuntimeVolume"})", "verified-runtime-volume"},
      {R"({"fastPath":"verifiedcheckpoint"})", "The Runtime Broker returned an unknown baseline verification mode."},
  };
  for (const Case& c : cases) {
    auto mode = baseline_verification_mode(test::parse_json(c.result));
    EXPECT_EQ(mode ? std::string(*mode) : mode.error().message, c.mode) << c.result;
  }
}

TEST(BundledBaseline, AnUnknownModeOrAMissingInventoryFailsAfterTheOperationFinished) {
  for (bool unknown_mode : {true, false}) {
    BaselineRun rig;
    test::FakeBroker broker(rig.layout.broker_socket);
    // The script reads the loop variable by reference from another thread. The broker lives inside
    // the loop body, so its threads are joined before that variable changes.
    broker.then([&](test::BrokerPeer& peer) {
      // The capital V makes the mode unknown. The other answer has a known mode but leaves out the
      // inventory.
      peer.result(unknown_mode ? rig.answer("VerifiedCheckpoint") : rig.answer("verifiedImageCatalog", false));
    });
    EXPECT_EQ(test::text_of(rig.run()), unknown_mode ? "The Runtime Broker returned an unknown baseline verification mode."
                                                : "The runtime manager did not return the verified baseline inventory.");
    // The operation must be ended on the failure paths too, or it would stay registered and block
    // the next one.
    EXPECT_FALSE(rig.operations->runtime_operation_active());
    const auto lines = rig.lines();
    // The line count shows the order of the checks. An unknown mode stops after the prepare line,
    // while a missing inventory is noticed after the verify line is written. Neither run reaches
    // the commit line.
    ASSERT_EQ(lines.size(), unknown_mode ? 1u : 2u) << rig.out.str();
    if (!unknown_mode) {
      EXPECT_TRUE(std::regex_match(lines[1], verify_line("verified-image-catalog"))) << lines[1];
    }
  }
}

TEST(BundledBaseline, TheDescriptorIsCheckedInOrderWithItsOwnSentences) {
  using Edit = std::function<void(broker::BundledRuntimeSet&)>;
  const std::string unsafe = "The bundled runtime manifest contains an unsafe baseline name.";
  const std::string identity = "The runtime manifest identity is invalid.";
  // The suffix is 12 bytes long, so 168 letters plus the suffix make exactly 180, the longest name
  // accepted. One more "n" in front gives the refused 181.
  const std::string name_180 = std::string(180 - 12, 'n') + ".qorbaseline";
  struct Case {
    std::string_view name;
    Edit edit;
    std::string expected;
  };
  // Some cases break two rules at once to fix which is reported first. Copying package 4 over
  // package 5 keeps the count at six but also drops a required package, and the duplicate is what
  // gets reported. The NUL case passes its length, 14, because a plain C string would end at the
  // NUL.
  const Case cases[] = {
      {"as released", [](auto&) {}, "ok"},
      {"a 180-byte name", [&](auto& s) { s.file = name_180; }, "ok"},
      {"the suffix alone", [](auto& s) { s.file = ".qorbaseline"; }, "ok"},
      {"a folder part", [](auto& s) { s.file = "dir/b.qorbaseline"; }, unsafe},
      {"a backslash", [](auto& s) { s.file = "dir\\b.qorbaseline"; }, unsafe},
      {"a drive prefix", [](auto& s) { s.file = "C:b.qorbaseline"; }, unsafe},
      {"an upper-case suffix", [](auto& s) { s.file = "b.QORBASELINE"; }, unsafe},
      {"a 181-byte name", [&](auto& s) { s.file = "n" + name_180; }, unsafe},
      {"a NUL", [](auto& s) { s.file = std::string("b\0.qorbaseline", 14); }, unsafe},
      {"another format", [](auto& s) { s.format = "qor-bundled-runtime-baseline-2"; },
       "The bundled runtime manifest has an unsupported contract."},
      {"version 2", [](auto& s) { s.format_version = 2; }, "The bundled runtime manifest has an unsupported contract."},
      {"a seventh package before a bad name",
       [](auto& s) {
         // The seventh entry is also a duplicate, and the name is bad as well, yet the expected
         // text is the contract one: the count is checked before either.
         s.packages.push_back(s.packages.back());
         s.file = "bad/name";
       },
       "The bundled runtime manifest has an unsupported contract."},
      {"an upper-case archive digest", [](auto& s) { s.archive_sha256 = std::string(64, 'E'); }, identity},
      {"a short manifest digest", [](auto& s) { s.packages[2].manifest_sha256.pop_back(); }, identity},
      {"a version off the allowlist", [](auto& s) { s.packages[1].runtime_version = "1.0.1"; },
       "The bundled runtime manifest contains an unapproved identity."},
      {"a package twice",
       [](auto& s) { s.packages[5] = s.packages[4]; },
       "The bundled runtime manifest contains a duplicate package."},
      {"an allowlisted runtime that is not bundled",
       [](auto& s) { s.packages[5] = {"qor-caption-llm-windows-arm64", "1.0.0", std::string(64, '9')}; },
       "The bundled runtime manifest is missing a required package."},
  };
  for (const Case& c : cases) {
    // Each case edits a new set, so no change carries over to the next.
    broker::BundledRuntimeSet set = bundled_set();
    c.edit(set);
    EXPECT_EQ(test::text_of(check_bundled_runtime_set(set)), c.expected) << c.name;
  }
}

TEST(BundledBaseline, AnUnreadableDescriptorOrABadImageStopsBeforeAnyOperation) {
  {
    BaselineRun rig;
    // One trailing character after the document is enough to make the descriptor unreadable.
    rig.descriptor = rig.descriptor + "x";
    const std::string error = test::text_of(rig.run());
    // Just the prefix is compared, since the parser's own detail follows it.
    EXPECT_TRUE(error.starts_with("The bundled runtime manifest is invalid: ")) << error;
    // Even the prepare line is absent, so the descriptor is read before anything is printed.
    EXPECT_EQ(rig.out.str(), "");
  }
  // No value for bytes means the image file is removed instead of resized.
  struct Case {
    std::optional<std::uint64_t> bytes;
    std::string expected;
  };
  // The sizes are one byte below the rig's image size and 2^32 + 1. Cut to 32 bits, the second
  // would become 1, so the size has to be handled in 64 bits.
  for (const Case& c : {Case{std::nullopt, "The required system runtime volume is missing."},
                        Case{BaselineRig::kImageBytes - 1, "The system runtime volume has an invalid size."},
                        Case{4'294'967'297, "The system runtime volume has an invalid size."}}) {
    BaselineRun rig;
    if (c.bytes) {
      rig.set_image_size(*c.bytes);
    } else {
      fs::remove(rig.image);
    }
    // No script is queued: this broker is here to record a request if one were sent.
    test::FakeBroker broker(rig.layout.broker_socket);
    EXPECT_EQ(test::text_of(rig.run()), c.expected);
    EXPECT_TRUE(broker.requests().empty());
    EXPECT_EQ(rig.lines().size(), 1u);  // the prepare line
  }
}

TEST(BundledBaseline, AnotherRegisteredOperationIsLeftAloneAndNothingIsSent) {
  BaselineRun rig;
  test::FakeBroker broker(rig.layout.broker_socket);
  // Registers a foreign operation first, so the step's own attempt to begin one is refused.
  ASSERT_TRUE(rig.operations->begin_runtime_operation("page-op", "list", false));
  EXPECT_EQ(test::text_of(rig.run()), "Another runtime operation is already active.");
  EXPECT_EQ(rig.lines().size(), 1u);
  EXPECT_TRUE(broker.requests().empty());
  auto status = rig.operations->runtime_operation_status("page-op");
  ASSERT_TRUE(status);
  // The refused step must not end an operation it did not begin, so page-op still reports active.
  EXPECT_EQ(*status->find("active"), json::Value(true));
}

TEST(BundledBaseline, TheInventoryMustHoldEveryPackageActiveAndSupported) {
  BaselineRig rig;
  const auto packages = bundled_packages();
  EXPECT_EQ(test::text_of(verify_baseline_catalog(rig.inventory(), packages)), "ok");
  const std::string not_verified = "The bundled runtime catalog did not verify after installation.";
  struct Case {
    std::string_view name;
    std::function<void(json::Object&)> edit;
    std::string expected;
  };
  // The issues array must be present and empty: one blank text already counts as an issue.
  // catalogComplete must be a real boolean, so the text "true" is refused. Elements that are not
  // objects are skipped, which is why a stray 3 changes nothing.
  const Case cases[] = {
      {"an issue that is an empty text", [](auto& o) { o.insert_or_assign("issues", test::parse_json(R"([""])")); },
       not_verified},
      {"no issues member", [](auto& o) { o.take("issues"); }, not_verified},
      {"an incomplete catalog", [](auto& o) { o.insert_or_assign("catalogComplete", "true"); }, not_verified},
      {"runtimes that are no array", [](auto& o) { o.insert_or_assign("runtimes", test::parse_json("{}")); },
       "The bundled runtime catalog is missing its deployments."},
      {"the service runtime inactive",
       [](auto& o) { o.find("runtimes")->if_array()->at(0).if_object()->insert_or_assign("active", false); },
       "The bundled runtime qor-service-windows-arm64 was not activated."},
      {"a non-object element beside the six", [](auto& o) { o.find("runtimes")->if_array()->push_back(test::parse_json("3")); },
       "ok"},
      {"the media runtime at another version",
       [](auto& o) { o.find("runtimes")->if_array()->at(5).if_object()->insert_or_assign("runtimeVersion", "1.0.1"); },
       "The bundled runtime qor-mediafoundation-windows-arm64 was not activated."},
  };
  for (const Case& c : cases) {
    json::Value inventory = rig.inventory();
    c.edit(*inventory.if_object());
    EXPECT_EQ(test::text_of(verify_baseline_catalog(inventory, packages)), c.expected) << c.name;
  }
  // An inventory that is not an object gets the same sentence as an incomplete one.
  EXPECT_EQ(test::text_of(verify_baseline_catalog(json::Value("x"), packages)), not_verified);
}

TEST(BundledBaseline, AProgressLineNamesTheFirstRuntimeTokenOrTheDefault) {
  // 97 characters in all, which is too long for a token. The search passes over it and takes the
  // next one in the message.
  const std::string long_run = "qor-" + std::string(93, 'x');
  struct Case {
    std::string_view phase;
    std::string message;
    std::string field;
  };
  // The phase picks the field: "health" and "pre-health-check" give health_gate, "verify" gives
  // provider. A token starts with lower-case "qor-" and not straight after a letter, so "xqor-mid"
  // is no match, though "é" may precede it. A trailing full stop stays part of the token.
  const Case cases[] = {
      {"health", "Checking required runtimes", "health_gate=required-runtime"},
      {"verify", "Checking the baseline", "provider=runtime-baseline"},
      {"pre-health-check", "for qor-qnn247-windows-arm64@1.0.0.", "health_gate=qor-qnn247-windows-arm64@1.0.0."},
      {"verify", long_run + " then qor-service-windows-arm64", "provider=qor-service-windows-arm64"},
      {"verify", "é" + std::string("qor-torch-media-windows-arm64"), "provider=qor-torch-media-windows-arm64"},
      {"verify", "QOR-upper xqor-mid", "provider=runtime-baseline"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(baseline_progress_line(c.phase, 8, 12, c.message),
              "[runtime-bootstrap] state=working phase=" + std::string(c.phase) + " percent=8 elapsed_ms=12 items_total=6 " +
                  c.field)
        << c.message;
  }
  // A phase cannot break the line.
  EXPECT_EQ(baseline_progress_line("a b\nc", 5, 0, ""),
            "[runtime-bootstrap] state=working phase=a_b_c percent=5 elapsed_ms=0 items_total=6 provider=runtime-baseline");
}

}  // namespace
}  // namespace qor::app::runtimes
