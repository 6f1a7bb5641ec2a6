#pragma once
#include <mutex>

namespace vkcm {

// A value behind its own named mutex.
template <class T>
struct Guarded {
  std::mutex mutex;
  T value;
};

}  // namespace vkcm
