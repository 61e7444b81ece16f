// A value that the process makes on first use, once, in a way that fork() can wait for: a fork
// while another thread makes a function-local static copies that thread's hold on its making,
// which no thread of the child lets go.
#pragma once

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace cpu_runtime::detail {

template <typename T>
class MadeOnce {
 public:
  // The value, made by make() if no thread has made it yet.
  template <typename Make>
  T& get(Make make) {
    if (T* v = value_.load(std::memory_order_acquire)) return *v;
    // A making that ends the process (a malformed setting ends it with status 1) comes back
    // here if a destructor then calls the runtime.
    thread_local bool making_here = false;
    if (making_here) std::_Exit(1);
    std::lock_guard<std::mutex> lock(making_);
    if (value_.load(std::memory_order_relaxed) == nullptr) {
      making_here = true;
      value_.store(make(), std::memory_order_release);
      making_here = false;
    }
    return *value_.load(std::memory_order_relaxed);
  }

  // Null until made.
  T* made() const { return value_.load(std::memory_order_acquire); }

  // Held across a fork: the making in progress ends first, and none starts.
  void lock() { making_.lock(); }
  void unlock() { making_.unlock(); }

 private:
  std::atomic<T*> value_{nullptr};
  std::mutex making_;
};

}  // namespace cpu_runtime::detail
