// The same barrier through cg::sync.
#include <cooperative_groups.h>

namespace cg = cooperative_groups;

__global__ void two_phases(float* data) {
  auto grid = cg::this_grid();
  data[grid.thread_rank()] *= 2;
  cg::sync(grid);
}
