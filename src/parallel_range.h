#pragma once
// Splits a range of rows (or columns) over the process's worker pool.

#include <functional>
#include <utility>
#include <vector>

namespace hostweave {

// Calls fn(begin, end) on consecutive half-open parts of [0, n); the calling
// thread takes the first part and any part no pool worker has taken, and
// every part has finished before the call returns. fn must be safe to run
// concurrently on disjoint parts. At most one thread per part runs fn (32 at
// most, the caller included); fn may call ParallelRange again. An exception
// thrown by fn (on any thread) is rethrown here after every part finished.
void ParallelRange(int n, const std::function<void(int, int)>& fn);

// The parts ParallelRange uses for n items on a machine reporting
// `hardware_threads` (0 = unknown); the first part is the caller's.
std::vector<std::pair<int, int>> ParallelRangeParts(int n, unsigned hardware_threads);

// At most this many threads per ParallelRange call from now on, the caller
// included (0: the hardware thread count). For measuring one core's speed.
void SetParallelRangeLimit(unsigned threads);

// Worker count for row loops: the hardware thread count (4 when unknown),
// never more than 32.
unsigned FilterThreadCount();

}  // namespace hostweave
