// Benchmarks whose launches the checking mode checks, beside the same unchecked in one run: with
// CPU_RUNTIME_CHECK set, every other benchmark runs its launches unchecked.
#include "bench.h"
#include "check.h"
#include "settings.h"

namespace bench {

void check_only_checked_benchmarks() { cpu_runtime::detail::check_launches(false); }

benchmark::internal::Benchmark* add_checked(const char* name, void (*fn)(benchmark::State&)) {
  return benchmark::RegisterBenchmark(name,
                                      [fn](benchmark::State& state) {
                                        if (!cpu_runtime::detail::settings().check.any()) {
                                          state.SkipWithError("CPU_RUNTIME_CHECK is not set");
                                          return;
                                        }
                                        cpu_runtime::detail::check_launches(true);
                                        fn(state);
                                        cpu_runtime::detail::check_launches(false);
                                      })
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
}

}  // namespace bench
