// How many threads the runtime runs a large launch on, the calling thread included: what the
// settings ask for, less the workers that could not be created. For programs that compare
// their own threads with the runtime's, like the benchmarks.
#pragma once

namespace cpu_runtime {

unsigned worker_count();

}  // namespace cpu_runtime
