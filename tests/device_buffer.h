// A device buffer for tests: filled from and read back into host vectors through the runtime.
#pragma once

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <vector>

using uchar = unsigned char;

// `count` zeros in a new allocation that the caller frees: device memory starts undefined.
template <typename T>
T* device_zeros(size_t count) {
  T* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, count * sizeof(T)), cudaSuccess);
  // Value-initialised elements, so struct types such as int3 start with zero in each member.
  const std::vector<T> zeros(count);
  EXPECT_EQ(cudaMemcpy(p, zeros.data(), count * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
  return p;
}

// Owns one allocation from construction to destruction, so a pointer from get() must not outlive
// the object. A failed runtime call is recorded as a non-fatal test failure and execution goes on.
template <typename T>
class DeviceBuffer {
 public:
  explicit DeviceBuffer(const std::vector<T>& contents) : size_(contents.size()) {
    EXPECT_EQ(cudaMalloc(&data_, size_ * sizeof(T)), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(data_, contents.data(), size_ * sizeof(T), cudaMemcpyHostToDevice),
              cudaSuccess);
  }
  // A copy would free the same pointer twice; declaring these also leaves the class without moves.
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
  ~DeviceBuffer() { EXPECT_EQ(cudaFree(data_), cudaSuccess); }

  T* get() const { return data_; }

  std::vector<T> read() const {
    std::vector<T> host(size_);
    // The copy waits for kernels launched earlier on the default stream, so their results are in
    // it.
    EXPECT_EQ(cudaMemcpy(host.data(), data_, size_ * sizeof(T), cudaMemcpyDeviceToHost),
              cudaSuccess);
    return host;
  }

 private:
  // Elements, not bytes: 129 int3 values make copies of 1548 bytes.
  size_t size_;
  T* data_ = nullptr;
};

// In the global namespace, as uchar3 is, so that argument-dependent lookup finds it when
// std::vector compares elements.
inline bool operator==(const uchar3& a, const uchar3& b) {
  return a.x == b.x && a.y == b.y && a.z == b.z;
}
inline bool operator==(const int3& a, const int3& b) {
  return a.x == b.x && a.y == b.y && a.z == b.z;
}
inline std::ostream& operator<<(std::ostream& out, const uchar3& p) {
  // Widened to int because a stream writes an unsigned char as a character: 65 would print as A.
  return out << '(' << int{p.x} << ", " << int{p.y} << ", " << int{p.z} << ')';
}
inline std::ostream& operator<<(std::ostream& out, const int3& p) {
  return out << '(' << p.x << ", " << p.y << ", " << p.z << ')';
}
