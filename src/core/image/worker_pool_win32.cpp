// The CPUs this process may run on: its affinity mask within its processor group, or every
// active processor of the groups it spans.
#include <windows.h>

#include <bit>

#include "core/image/worker_pool.hpp"

namespace quorvel::image {

unsigned WorkerPool::usable_cpus() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
    return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process)));
  // Both masks are zero when the process's threads are in more than one group (and on
  // Windows 11 a process spans all groups by default): then it may use every active
  // processor of the groups it is in.
  USHORT groups[64];
  USHORT count = 64;
  if (!GetProcessGroupAffinity(GetCurrentProcess(), &count, groups) || count == 0)
    return static_cast<unsigned>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
  unsigned cpus = 0;
  for (USHORT i = 0; i < count; ++i) cpus += GetActiveProcessorCount(groups[i]);
  return cpus;
}

}  // namespace quorvel::image
