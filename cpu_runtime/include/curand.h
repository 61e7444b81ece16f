// cuRAND's host API, which the cpu back end does not provide. Its types and statuses are here, so
// that a source that includes <curand.h> beside <curand_kernel.h> for the device API builds; a
// call of the host API fails to build with one line that names it.
#pragma once

#include <cuda_runtime.h>

// Declares the enums and generator handle that cuRAND host code names, then a family of function
// templates that have no bodies. Each template returns curandStatus_t and carries GCC's error
// attribute, so code that just mentions the types compiles, while a call that reaches code
// generation stops the build. Success is zero, so a status can be tested as a plain condition.
enum curandStatus {
  CURAND_STATUS_SUCCESS = 0,
  CURAND_STATUS_VERSION_MISMATCH = 100,
  CURAND_STATUS_NOT_INITIALIZED = 101,
  CURAND_STATUS_ALLOCATION_FAILED = 102,
  CURAND_STATUS_TYPE_ERROR = 103,
  CURAND_STATUS_OUT_OF_RANGE = 104,
  CURAND_STATUS_LENGTH_NOT_MULTIPLE = 105,
  CURAND_STATUS_DOUBLE_PRECISION_REQUIRED = 106,
  CURAND_STATUS_LAUNCH_FAILURE = 201,
  CURAND_STATUS_PREEXISTING_FAILURE = 202,
  CURAND_STATUS_INITIALIZATION_FAILED = 203,
  CURAND_STATUS_ARCH_MISMATCH = 204,
  CURAND_STATUS_INTERNAL_ERROR = 999,
};
typedef enum curandStatus curandStatus_t;

// The values are written out because they have gaps: pseudo-random kinds start at 100 and
// quasi-random ones at 200.
enum curandRngType {
  CURAND_RNG_TEST = 0,
  CURAND_RNG_PSEUDO_DEFAULT = 100,
  CURAND_RNG_PSEUDO_XORWOW = 101,
  CURAND_RNG_PSEUDO_MRG32K3A = 121,
  CURAND_RNG_PSEUDO_MTGP32 = 141,
  CURAND_RNG_PSEUDO_MT19937 = 142,
  CURAND_RNG_PSEUDO_PHILOX4_32_10 = 161,
  CURAND_RNG_QUASI_DEFAULT = 200,
  CURAND_RNG_QUASI_SOBOL32 = 201,
  CURAND_RNG_QUASI_SCRAMBLED_SOBOL32 = 202,
  CURAND_RNG_QUASI_SOBOL64 = 203,
  CURAND_RNG_QUASI_SCRAMBLED_SOBOL64 = 204,
};
typedef enum curandRngType curandRngType_t;

enum curandOrdering {
  CURAND_ORDERING_PSEUDO_BEST = 100,
  CURAND_ORDERING_PSEUDO_DEFAULT = 101,
  CURAND_ORDERING_PSEUDO_SEEDED = 102,
  CURAND_ORDERING_PSEUDO_LEGACY = 103,
  CURAND_ORDERING_PSEUDO_DYNAMIC = 104,
  CURAND_ORDERING_QUASI_DEFAULT = 201,
};
typedef enum curandOrdering curandOrdering_t;

// A pointer to a struct left incomplete here: a handle can be declared, stored and passed, but not
// dereferenced.
typedef struct curandGenerator_st* curandGenerator_t;

// The parameter pack accepts an argument list of varied types and length, so a call resolves to
// the template and reports the attribute's message rather than a signature mismatch. #name is
// joined into that message: for curandGenerate it reads "cuRAND's host API (curandGenerate) is not
// provided".
#define CPU_RUNTIME_CURAND_HOST_CALL(name)                                                    \
  template <typename... Args>                                                                 \
  __attribute__((                                                                             \
      error("cuRAND's host API (" #name                                                       \
            ") is not provided by the cpu back end; its device API (<curand_kernel.h>) is"))) \
  curandStatus_t                                                                              \
  name(Args...);

// The macro supplies the closing semicolon, so these lines have none. A further host call needs
// its own line here to get the message, and it must come before the #undef.
CPU_RUNTIME_CURAND_HOST_CALL(curandCreateGenerator)
CPU_RUNTIME_CURAND_HOST_CALL(curandCreateGeneratorHost)
CPU_RUNTIME_CURAND_HOST_CALL(curandDestroyGenerator)
CPU_RUNTIME_CURAND_HOST_CALL(curandGetVersion)
CPU_RUNTIME_CURAND_HOST_CALL(curandSetStream)
CPU_RUNTIME_CURAND_HOST_CALL(curandSetPseudoRandomGeneratorSeed)
CPU_RUNTIME_CURAND_HOST_CALL(curandSetGeneratorOffset)
CPU_RUNTIME_CURAND_HOST_CALL(curandSetGeneratorOrdering)
CPU_RUNTIME_CURAND_HOST_CALL(curandSetQuasiRandomGeneratorDimensions)
CPU_RUNTIME_CURAND_HOST_CALL(curandGenerate)
CPU_RUNTIME_CURAND_HOST_CALL(curandGenerateLongLong)
CPU_RUNTIME_CURAND_HOST_CALL(curandGenerateUniform)
CPU_RUNTIME_CURAND_HOST_CALL(curandGenerateUniformDouble)
CPU_RUNTIME_CURAND_HOST_CALL(curandGenerateNormal)
CPU_RUNTIME_CURAND_HOST_CALL(curandGenerateNormalDouble)
CPU_RUNTIME_CURAND_HOST_CALL(curandGenerateLogNormal)
CPU_RUNTIME_CURAND_HOST_CALL(curandGenerateLogNormalDouble)
CPU_RUNTIME_CURAND_HOST_CALL(curandGeneratePoisson)
CPU_RUNTIME_CURAND_HOST_CALL(curandGenerateSeeds)
#undef CPU_RUNTIME_CURAND_HOST_CALL
