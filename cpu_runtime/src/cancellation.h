// Thread cancellation held off where the runtime must not be left half-way: a host thread that
// waits for its turn on the stream would never give the turn up, and one whose launch runs on
// the workers would leave them running parts of a job on its unwound stack. A cancellation asked
// for meanwhile takes effect at the thread's next cancellation point after that. Only where a
// thread waits or wakes workers: changing the state is an atomic update of the thread's
// descriptor, which would cost a small launch a measurable share of its time.
#pragma once

#include <pthread.h>

namespace cpu_runtime::detail {

class NoCancellation {
 public:
  NoCancellation() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }
  ~NoCancellation() { pthread_setcancelstate(previous_, nullptr); }
  NoCancellation(const NoCancellation&) = delete;
  NoCancellation& operator=(const NoCancellation&) = delete;

 private:
  int previous_ = PTHREAD_CANCEL_ENABLE;
};

}  // namespace cpu_runtime::detail
