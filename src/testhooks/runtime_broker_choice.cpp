/*
 * True just for the exact text "1"; "true" or "01" does not count.
 */
#include "testhooks/runtime_broker_choice.hpp"

namespace qor::testhooks {

bool runtime_broker_bypassed(const platform::Environment& environment) {
  return environment.get(kNoRuntimeBrokerVariable) == "1";
}

}  // namespace qor::testhooks
