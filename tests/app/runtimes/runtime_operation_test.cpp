// The one runtime operation: registration and its refusals, the status the page polls, the progress
// it shows, the coordinator's two questions, and the redaction of paths from what the user sees.
#include <string>

#include <gtest/gtest.h>

#include "app/runtimes/operation_tracker.hpp"
#include "app/runtimes/path_redaction.hpp"
#include "core/json_writer.hpp"

namespace qor::app::runtimes {
namespace {

// Drives RuntimeOperations directly, without a client or broker, and compares the status as
// compact JSON or as an error text. An operation is begun, takes progress through its record, and
// holds the single slot until it is finished under the same identifier. Two locks guard this
// state, one for the operation and one for its progress, and the last tests break them in turn to
// fix which calls still answer. The path tests cover the filter that keeps file paths out of the
// details a user sees.
std::string status_text(RuntimeOperations& operations, std::string_view id) {
  auto status = operations.runtime_operation_status(id);
  if (!status) return "error: " + status.error().message;
  return json::to_compact(*status);
}

TEST(RuntimeOperation, IdentifiersAreOneToEightyWordBytes) {
  struct Case {
    std::string id;
    bool accepted;
  };
  // Letters, digits, underscore and hyphen are accepted, up to 80 of them; the empty text, the dot
  // and the space are not.
  const Case cases[] = {{std::string(80, 'a'), true}, {std::string(81, 'a'), false}, {"", false},
                        {"op.1", false},              {"Op_1-x9", true},            {"op 1", false}};
  for (const Case& c : cases) {
    // A new tracker for each case, because an accepted begin takes the single slot and the next
    // valid identifier would be refused for that reason.
    RuntimeOperations operations;
    auto begun = operations.begin_runtime_operation(c.id, "list", false);
    EXPECT_EQ(static_cast<bool>(begun), c.accepted) << c.id;
    if (!c.accepted) {
      EXPECT_EQ(begun.error().message, kInvalidOperationId) << c.id;
    }
    // The status call applies the same identifier rule, so a malformed one is an error there and
    // not an inactive operation.
    EXPECT_EQ(status_text(operations, c.id).starts_with("error: "), !c.accepted) << c.id;
  }
}

TEST(RuntimeOperation, OneOperationAtATimeAndTheActionIsCheckedFirst) {
  RuntimeOperations operations;
  ASSERT_TRUE(operations.begin_runtime_operation("first", "installBundledBaseline", true));
  // Reusing the active identifier does not help: the slot is taken, whoever asks.
  auto second = operations.begin_runtime_operation("first", "list", false);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Another runtime operation is already active.");
  // This call is wrong in two ways, with an operation active and an unknown action. The message
  // shows that the action is checked first and that its spelling is case-sensitive.
  auto capitalised = operations.begin_runtime_operation("other", "Install", false);
  ASSERT_FALSE(capitalised);
  EXPECT_EQ(capitalised.error().message, "The runtime operation is not supported.");
  // The refusals left the registered operation as it was.
  EXPECT_NE(status_text(operations, "first").find(R"("operation":"installBundledBaseline")"), std::string::npos);
}

TEST(RuntimeOperation, StatusReportsOnlyTheActiveIdentifier) {
  RuntimeOperations operations;
  EXPECT_EQ(status_text(operations, "op-1"), R"({"active":false})");
  ASSERT_TRUE(operations.begin_runtime_operation("op-1", "install", true));
  EXPECT_EQ(status_text(operations, "op-2"), R"({"active":false})");
  EXPECT_EQ(status_text(operations, "op-1"),
            R"({"active":true,"cancelling":false,"detail":"Preparing the verified runtime manager","mutating":true,)"
            R"("operation":"install","operationId":"op-1","percent":0,"phase":"Starting"})");
  // Finishing under another identifier does nothing, so a late finish from an earlier operation
  // cannot free the slot of the current one.
  operations.finish_runtime_operation("op-2");
  EXPECT_TRUE(operations.runtime_operation_active());
  operations.finish_runtime_operation("op-1");
  EXPECT_FALSE(operations.runtime_operation_active());
  EXPECT_EQ(status_text(operations, "op-1"), R"({"active":false})");
}

TEST(RuntimeOperation, ProgressShowsTheDisplayPhaseAndThePercentOfThePhaseAsReceived) {
  struct Case {
    std::string operation;
    std::string phase;
    std::string shown;
    unsigned percent;
  };
  // The shown phase is tidied but the percent is looked up from the phase exactly as received. So
  // " extract " is shown as Extract but gets 5, the value for phases without one of their own,
  // while "extract" gets 40. Hyphens separate words, which leaves nothing to show for "--".
  const Case cases[] = {
      {"install", "extract", "Extract", 40},
      {"install", " extract ", "Extract", 5},
      {"install", "--", "", 5},
      {"verify", "verify-runtime-volume", "Verify Runtime Volume", 5},
      {"installBundledBaseline", "health", "Health", 86},
      {"activate", "catalog", "Catalog", 15},
      {"inspectPackage", "verify", "Verify", 25},
      {"garbageCollect", "collect", "Collect", 45},
      {"list", "cancelling", "Cancelling", 5},
      {"repair", "unknown", "Unknown", 5},
  };
  for (const Case& c : cases) {
    // The record is built directly, since the progress rules need no registered operation.
    RuntimeOperation record("op", c.operation, false);
    record_runtime_progress(record, c.phase, "Working");
    // The lock result is tested first and then dereferenced to reach the progress it guards; it
    // can fail, as the broken lock test at the end shows.
    auto progress = record.progress.lock();
    ASSERT_TRUE(progress);
    EXPECT_EQ((*progress)->phase, c.shown) << c.operation << " " << c.phase;
    EXPECT_EQ((*progress)->percent, c.percent) << c.operation << " " << c.phase;
  }
}

TEST(RuntimeOperation, ADetailThatNamesAPathIsReplaced) {
  RuntimeOperations operations;
  auto record = operations.begin_runtime_operation("op", "install", true);
  ASSERT_TRUE(record);
  // One path anywhere in the detail replaces the whole text, not just the path in it.
  record_runtime_progress(**record, "extract", "Unpacking into /var/lib/x");
  EXPECT_NE(status_text(operations, "op").find(R"("detail":"Working with verified managed runtime files.")"),
            std::string::npos);
  // The text is QC:\x. The C follows another letter, so it is not taken for a drive and the detail
  // is kept; the doubled backslash in the expected text is JSON escaping.
  record_runtime_progress(**record, "extract", "Unpacking QC:\\x");
  EXPECT_NE(status_text(operations, "op").find(R"("detail":"Unpacking QC:\\x")"), std::string::npos);
}

TEST(RuntimeOperation, PathsAreRecognisedInTheirWindowsAndPosixForms) {
  struct Case {
    std::string text;
    bool path;
  };
  // Two backslashes in a row count as a path anywhere. A drive needs a slash or backslash after
  // its colon and no letter before it, so "C:" and QC:\x pass. A single slash counts at the start
  // or after a space, quote, bracket or equals sign, with something following it, so "and/or", "50
  // / 50", a lone "/" and a web address are left alone.
  const Case cases[] = {
      {"\\\\server\\share", true},  {"x\\\\y", true},         {"C:\\x", true},      {"C:/x", true},
      {"at D:\\data", true},        {"QC:\\x", false},        {"C:", false},        {"\\\\", true},
      {"/var/lib/x", true},         {"see /home/u", true},    {"\"/etc/x\"", true}, {"(/tmp)", true},
      {"root=/srv", true},          {"and/or", false},        {"50 / 50", false},   {"a/b/c", false},
      {"https://host/x", false},    {"/", false},             {"", false},          {"Extracting", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(contains_path_text(c.text), c.path) << c.text;
    // Text without a path comes back unchanged, so the filter can be applied to any detail.
    EXPECT_EQ(redact_path_text(c.text, "fallback"), c.path ? "fallback" : c.text) << c.text;
  }
}

TEST(RuntimeOperation, OnlyAMutatingOperationCountsAsRuntimeMaintenance) {
  RuntimeOperations operations;
  EXPECT_FALSE(operations.runtime_maintenance_active());
  // Begun with false as the last argument, so it holds the slot without counting as maintenance.
  ASSERT_TRUE(operations.begin_runtime_operation("read", "verify", false));
  EXPECT_TRUE(operations.runtime_operation_active());
  EXPECT_FALSE(operations.runtime_maintenance_active());
  operations.finish_runtime_operation("read");
  ASSERT_TRUE(operations.begin_runtime_operation("change", "activate", true));
  EXPECT_TRUE(operations.runtime_maintenance_active());
}

TEST(RuntimeOperation, ABrokenOperationLockRefusesBeginAndStatusButNotFinish) {
  RuntimeOperations operations;
  ASSERT_TRUE(operations.begin_runtime_operation("op", "list", false));
  // From here the lock reports itself as broken while the operation begun above is still
  // registered.
  operations.mark_operation_lock_broken();
  EXPECT_EQ(operations.begin_runtime_operation("next", "list", false).error().message,
            "The runtime operation lock is unavailable.");
  EXPECT_EQ(status_text(operations, "op"), "error: The runtime operation lock is unavailable.");
  // The operation was begun as non-mutating, yet the answer is now true: with the lock broken the
  // tracker assumes maintenance, so a caller that waits for it holds back.
  EXPECT_TRUE(operations.runtime_maintenance_active());
  EXPECT_TRUE(operations.runtime_operation_active());
  // Finishing still works on a broken lock, so the operation does not stay registered for good.
  operations.finish_runtime_operation("op");
  EXPECT_FALSE(operations.runtime_operation_active());
  // The assumption outlasts the operation: maintenance is still reported although nothing is
  // active any more.
  EXPECT_TRUE(operations.runtime_maintenance_active());
}

TEST(RuntimeOperation, ABrokenProgressLockDropsUpdatesAndFailsTheStatus) {
  RuntimeOperations operations;
  auto record = operations.begin_runtime_operation("op", "list", false);
  ASSERT_TRUE(record);
  (*record)->progress.mark_broken();
  // The update is dropped without an error, as the function has no result to report one with. The
  // failure shows at the next status call, with a message different from that of the operation
  // lock.
  record_runtime_progress(**record, "catalog", "Listing");
  EXPECT_EQ(status_text(operations, "op"), "error: The runtime operation status is unavailable.");
}

}  // namespace
}  // namespace qor::app::runtimes
