#pragma once
// What the operation coordinator asks the runtime client: is a runtime operation registered, and
// does it change runtimes. The runtime client answers under its own operation lock and never calls
// the coordinator while it holds that lock.
namespace qor::app::shell {

class RuntimeOperationFlags {
 public:
  virtual ~RuntimeOperationFlags() = default;
  // Yes when the registered runtime operation changes runtimes, or the client's lock is broken.
  virtual bool runtime_maintenance_active() const = 0;
  // Yes while any runtime operation is registered (read through a broken lock).
  virtual bool runtime_operation_active() const = 0;
};

// The answer of a coordinator linked to no runtime client (one wired without runtimes, as tests
// of the coordinator alone are): no runtime operation ever runs.
class NoRuntimeOperations final : public RuntimeOperationFlags {
 public:
  bool runtime_maintenance_active() const override { return false; }
  bool runtime_operation_active() const override { return false; }
};

}  // namespace qor::app::shell
