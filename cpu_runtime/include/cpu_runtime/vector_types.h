// The vector types (char1 to double4, with the real runtime's sizes and alignments), their make_
// functions, and dim3. Included by <cuda_runtime.h>; not meant to be included on its own.
#pragma once
#ifndef CPU_RUNTIME_CUDA_RUNTIME_H
#error "cpu_runtime/vector_types.h is a part of <cuda_runtime.h>: include that instead"
#endif

// Two components are aligned to their size, four to their size up to 16 bytes; one and three
// have their component's alignment. The four-component types of 8-byte components are aligned
// to 16 and deprecated, as in the real runtime, for the explicit _16a and _32a forms.
#define CPU_RUNTIME_VECTOR(name, T, align, ...) \
  struct alignas(align) name {                  \
    T __VA_ARGS__;                              \
  };
#define CPU_RUNTIME_MAKE(name, T)                                                           \
  __host__ __device__ constexpr name##1 make_##name##1(T x) { return {x}; }                 \
  __host__ __device__ constexpr name##2 make_##name##2(T x, T y) { return {x, y}; }         \
  __host__ __device__ constexpr name##3 make_##name##3(T x, T y, T z) { return {x, y, z}; } \
  __host__ __device__ constexpr name##4 make_##name##4(T x, T y, T z, T w) { return {x, y, z, w}; }
#define CPU_RUNTIME_VECTORS(name, T, align4, deprecated4)        \
  CPU_RUNTIME_VECTOR(name##1, T, sizeof(T), x)                   \
  CPU_RUNTIME_VECTOR(name##2, T, 2 * sizeof(T), x, y)            \
  CPU_RUNTIME_VECTOR(name##3, T, sizeof(T), x, y, z)             \
  CPU_RUNTIME_VECTOR(deprecated4 name##4, T, align4, x, y, z, w) \
  CPU_RUNTIME_MAKE(name, T)
#define CPU_RUNTIME_DEPRECATED_4(name) [[deprecated("use " #name "4_16a or " #name "4_32a")]]
#define CPU_RUNTIME_WIDE_VECTORS(name, T)                                            \
  CPU_RUNTIME_VECTORS(name, T, 16, CPU_RUNTIME_DEPRECATED_4(name))                   \
  CPU_RUNTIME_VECTOR(name##4_16a, T, 16, x, y, z, w)                                 \
  CPU_RUNTIME_VECTOR(name##4_32a, T, 32, x, y, z, w)                                 \
  __host__ __device__ constexpr name##4_16a make_##name##4_16a(T x, T y, T z, T w) { \
    return {x, y, z, w};                                                             \
  }                                                                                  \
  __host__ __device__ constexpr name##4_32a make_##name##4_32a(T x, T y, T z, T w) { \
    return {x, y, z, w};                                                             \
  }

// make_double4 and the like name the deprecated types themselves.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
CPU_RUNTIME_VECTORS(char, signed char, 4, )
CPU_RUNTIME_VECTORS(uchar, unsigned char, 4, )
CPU_RUNTIME_VECTORS(short, short, 8, )
CPU_RUNTIME_VECTORS(ushort, unsigned short, 8, )
CPU_RUNTIME_VECTORS(int, int, 16, )
CPU_RUNTIME_VECTORS(uint, unsigned int, 16, )
CPU_RUNTIME_VECTORS(float, float, 16, )
CPU_RUNTIME_WIDE_VECTORS(long, long int)
CPU_RUNTIME_WIDE_VECTORS(ulong, unsigned long int)
CPU_RUNTIME_WIDE_VECTORS(longlong, long long int)
CPU_RUNTIME_WIDE_VECTORS(ulonglong, unsigned long long int)
CPU_RUNTIME_WIDE_VECTORS(double, double)
#pragma GCC diagnostic pop
#undef CPU_RUNTIME_WIDE_VECTORS
#undef CPU_RUNTIME_DEPRECATED_4
#undef CPU_RUNTIME_VECTORS
#undef CPU_RUNTIME_MAKE
#undef CPU_RUNTIME_VECTOR

struct dim3 {
  unsigned int x, y, z;
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1)
      : x(vx), y(vy), z(vz) {}
  constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
  constexpr operator uint3() const { return uint3{x, y, z}; }
};
