#pragma once
// How many processors this process may run on: the CPUs of its affinity mask
// (taskset, cgroup cpusets), else the machine's count; at least 1. Worker
// counts are sized from it so a process pinned to two cores starts two
// workers, not one per core of the machine.

namespace hostweave {

unsigned usable_cpu_count();

}  // namespace hostweave
