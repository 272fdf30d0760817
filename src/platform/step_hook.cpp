/*
 * Keeps one process-wide hook and passes it each step's name; without a hook, steps do nothing.
 */
#include "platform/step_hook.hpp"

#if QOR_TEST_HOOKS
namespace qor::platform {
namespace {

StepHook installed_hook = nullptr;

}  // namespace

void set_step_hook(StepHook hook) { installed_hook = hook; }

void step_reached(std::string_view step) {
  if (installed_hook) installed_hook(step);
}

}  // namespace qor::platform
#endif
