/*
 * Checks how a thrown exception becomes an ordinary failure with a readable sentence. One table of
 * tasks drives three wrappers: run_catching leaves a task's own failure alone, exception_from
 * reports only a throw, and run_catching_failures puts the lead before both. The expected results
 * are all worked out from the single answer stored with the task.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/exception_text.hpp"

namespace qor {
namespace {

struct EscapeCase {
  std::string name;
  std::function<Result<int>()> task;
  std::string answer;  // "ok <value>" or the failure's sentence
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in EscapeCase's namespace.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class ExceptionText : public testing::TestWithParam<EscapeCase> {};

std::string answer_of(const Result<int>& r) { return r ? "ok " + std::to_string(*r) : r.error().message; }

TEST_P(ExceptionText, ATaskThatThrowsAnswersThatItStoppedAndWhy) {
  const std::string lead = "The task stopped unexpectedly: ";
  EXPECT_EQ(answer_of(run_catching(lead, GetParam().task)), GetParam().answer);

  // The same sentence, without a Result to carry it.
  std::optional<std::string> stopped = exception_from([&] { (void)GetParam().task(); });
  // The lead marks a throwing case; cutting it off leaves the bare reason, such as "disk on fire".
  if (GetParam().answer.starts_with(lead)) {
    EXPECT_EQ(stopped, GetParam().answer.substr(lead.size()));
  } else {
    EXPECT_EQ(stopped, std::nullopt);
  }

  // A task whose own failure also means it stopped: a failure gets the lead as a throw does.
  const bool plain_failure = !GetParam().answer.starts_with(lead) && !GetParam().answer.starts_with("ok ");
  EXPECT_EQ(answer_of(run_catching_failures(lead, GetParam().task)),
            plain_failure ? lead + GetParam().answer : GetParam().answer);
}

// Each task runs three times per test, so it must give the same result on every call. The throwing
// lambdas spell out their return type, which would otherwise be deduced as void.
INSTANTIATE_TEST_SUITE_P(
    Tasks, ExceptionText,
    testing::Values(EscapeCase{"AValuePassesThrough", [] { return Result<int>(7); }, "ok 7"},
                    EscapeCase{"AFailurePassesThroughUnchanged", [] { return Result<int>(fail("It failed.")); },
                               "It failed."},
                    EscapeCase{"AStandardExceptionSaysWhat",
                               []() -> Result<int> { throw std::runtime_error("disk on fire"); },
                               "The task stopped unexpectedly: disk on fire"},
                    EscapeCase{"AnythingElseIsAnUnknownFailure", []() -> Result<int> { throw 42; },
                               "The task stopped unexpectedly: unknown failure"}),
    [](const testing::TestParamInfo<EscapeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qor
