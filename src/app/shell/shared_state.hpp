#pragma once
// Process-wide objects the shell hands to command bodies and hooks by their type (for example the
// engine supervisor). Filled while the shell is wired, read from any thread afterwards.
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace qor::app::shell {

class SharedState {
 public:
  // Registers the one object of type T, replacing an earlier one.
  template <class T>
  void manage(std::shared_ptr<T> object) {
    std::lock_guard lock(mutex_);
    objects_[std::type_index(typeid(T))] = std::move(object);
  }

  // The object of type T, or nullptr when none was registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace qor::app::shell
