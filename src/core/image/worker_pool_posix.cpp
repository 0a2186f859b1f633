// The CPUs this process may run on, from the calling thread's affinity (taskset, a cgroup's
// cpuset), which the threads it starts inherit.
#include <sched.h>

#include <cerrno>

#include "core/image/worker_pool.hpp"

namespace quorvel::image {

unsigned WorkerPool::usable_cpus() {
  // Sized for machines past CPU_SETSIZE as well: the mask grows until the kernel's fits.
  for (int n = CPU_SETSIZE; n <= (1 << 16); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (!set) return 0;
    const std::size_t bytes = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(bytes, set);
    const int rc = sched_getaffinity(0, bytes, set);
    const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return static_cast<unsigned>(count);
    if (errno != EINVAL) return 0;
  }
  return 0;
}

}  // namespace quorvel::image
