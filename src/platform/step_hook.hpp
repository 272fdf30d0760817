#pragma once
// Named points inside crash-safe transactions (the runtime store's, the managed LoRA store's)
// where a test can stop the process, to prove that whatever a crash at that point leaves behind
// is finished or undone by the next operation, or change what is on disk, to prove that the
// operation does not look again. The operations that drive the store (the runtime manager's) name
// their own points through the same hook. Only builds with QOR_TEST_HOOKS hold the hook;
// elsewhere step_reached compiles to nothing.
#include <string_view>

namespace qor::platform {

#if QOR_TEST_HOOKS
using StepHook = void (*)(std::string_view step);

// Installs the function called at every named step (nullptr removes it); not thread-safe, set it
// before the operation starts.
void set_step_hook(StepHook hook);

void step_reached(std::string_view step);
#else
inline void step_reached(std::string_view) {}
#endif

}  // namespace qor::platform
