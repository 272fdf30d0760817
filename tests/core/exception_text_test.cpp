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

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class ExceptionText : public testing::TestWithParam<EscapeCase> {};

TEST_P(ExceptionText, ATaskThatThrowsAnswersThatItStoppedAndWhy) {
  Result<int> r = run_catching("The task stopped unexpectedly: ", GetParam().task);
  EXPECT_EQ(r ? "ok " + std::to_string(*r) : r.error().message, GetParam().answer);

  // The same sentence, without a Result to carry it.
  std::optional<std::string> stopped = exception_from([&] { (void)GetParam().task(); });
  const std::string lead = "The task stopped unexpectedly: ";
  if (GetParam().answer.starts_with(lead)) {
    EXPECT_EQ(stopped, GetParam().answer.substr(lead.size()));
  } else {
    EXPECT_EQ(stopped, std::nullopt);
  }
}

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
