#pragma once
#include <atomic>
#include <memory>

namespace vkcm {

// An atomic boolean shared by reference count: pause, remove and cancel set
// it, the running download reads it between steps.
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

inline SharedFlag new_shared_flag() { return std::make_shared<std::atomic<bool>>(false); }

}  // namespace vkcm
