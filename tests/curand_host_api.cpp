// Must fail to build on the cpu back end: cuRAND's host API, which it does not provide, named in
// the error (the test CurandHostApi.FailsToBuildNamingTheCall).
#include <curand.h>

int main() {
  curandGenerator_t generator;
  curandCreateGenerator(&generator, CURAND_RNG_PSEUDO_DEFAULT);
  return 0;
}
