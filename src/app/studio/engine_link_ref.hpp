#pragma once
// The link a studio command sends through: the one its installer was given (tests point it at a
// server of their own), or the process's link.
#include <memory>

#include "app/engine/request_link.hpp"

namespace qor::app::studio {

inline std::shared_ptr<const engine::EngineLink> link_or_process(std::shared_ptr<const engine::EngineLink> link) {
  if (link) return link;
  // The process's link lives as long as the process: nothing to release.
  return std::shared_ptr<const engine::EngineLink>(&engine::engine_link(), [](const engine::EngineLink*) {});
}

}  // namespace qor::app::studio
