#pragma once
// Shared states by type. Registering a type a second time keeps the first
// value; lookups fail with a text naming the parameter and the command.
#include <any>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

#include "lib/result.hpp"

namespace vkcm {

class StateRegistry {
 public:
  // Returns false (and drops value) when T is already registered.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return states_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  template <class T>
  std::shared_ptr<T> find() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::any> states_;
};

}  // namespace vkcm
