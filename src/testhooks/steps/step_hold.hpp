#pragma once
// Holding a program at a named step (platform/step_hook.hpp), so that a test can end it from
// outside exactly there, as a kill or a crash would: with QORVANE_TEST_HOLD_AT naming a step and
// QORVANE_TEST_HOLD_NOTE a file, the program creates that file once it reaches the step and then
// waits there until it is killed. Without both variables nothing is installed.

namespace qor::testhooks {

void hold_steps_from_environment();

}  // namespace qor::testhooks
