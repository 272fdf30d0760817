#pragma once
// Test-only: when QORVANE_TEST_NO_RUNTIME_BROKER is "1", the studio launches its engine without a
// runtime broker, as if no runtime were active: the interpreter of the resource runtime folder
// serves. Window tests use it, which exercise the window and not the runtime client. Inert unless
// the variable is set.
#include "platform/process/process_env.hpp"

namespace qor::testhooks {

inline constexpr const char* kNoRuntimeBrokerVariable = "QORVANE_TEST_NO_RUNTIME_BROKER";

bool runtime_broker_bypassed(const platform::Environment& environment);

}  // namespace qor::testhooks
