// The runtime manager's request reader: any bytes give a request or one positioned refusal, never
// a crash; a request that reads passes on to the checks every run makes before an operation.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "manager/context.hpp"
#include "manager/request.hpp"

namespace mg = qor::manager;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto request = mg::parse_manager_request(bytes);
  if (!request) {
    if (request.error().message.find(" at line ") == std::string_view::npos) __builtin_trap();
    return 0;
  }
  if (mg::action_name(request->action).empty()) __builtin_trap();
  auto context = mg::build_manager_context(*request);
  if (!context && context.error().message.empty()) __builtin_trap();
  return 0;
}
