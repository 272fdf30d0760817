#pragma once
// The managed LoRA store's share of start-up: prepare its root folder, then finish or roll back
// repair transactions that a crash interrupted.
#include <filesystem>

#include "core/result.hpp"

namespace qor::app::loras {

class LoraStartup {
 public:
  virtual ~LoraStartup() = default;
  // Creates the root when missing, refuses a redirected one and restricts it to this user.
  virtual Status prepare_managed_lora_root() = 0;
  // Runs only after a successful prepare_managed_lora_root.
  virtual Status reconcile_lora_repair_transactions() = 0;
};

// Start-up over the root at this path. The store has no repair transactions yet, so there is
// nothing to reconcile.
class ManagedLoraStartup final : public LoraStartup {
 public:
  explicit ManagedLoraStartup(std::filesystem::path root) : root_(std::move(root)) {}
  Status prepare_managed_lora_root() override;
  Status reconcile_lora_repair_transactions() override { return {}; }

 private:
  std::filesystem::path root_;
};

}  // namespace qor::app::loras
