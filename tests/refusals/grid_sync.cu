// A grid-wide barrier between two phases.
#include <cooperative_groups.h>

namespace cg = cooperative_groups;

__global__ void two_phases(float* data) {
  cg::grid_group grid = cg::this_grid();
  data[grid.thread_rank()] *= 2;
  grid.sync();
  data[grid.thread_rank()] += data[0];
}
