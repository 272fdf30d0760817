#pragma once
// How many processors this process may run on.
namespace qor::platform {

// The processors of this process's affinity mask (the machine's online count when the mask cannot
// be read); 0 when neither is known.
unsigned available_parallelism();

}  // namespace qor::platform
