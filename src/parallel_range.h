#pragma once
// Splits a range of rows (or columns) over the process's worker pool.

#include <functional>
#include <utility>
#include <vector>

namespace hostweave {

// Calls fn(begin, end) on consecutive half-open parts of [0, n); every part
// has finished before the call returns. The threads of the call take the
// parts one at a time, lowest first, as they come free; the calling thread
// runs the first part and keeps taking parts while any are left. fn must be
// safe to run concurrently on disjoint parts, and nothing it writes may
// depend on where the parts begin and end. At most one thread per part runs
// fn (32 at most, the caller included); fn may call ParallelRange again. An
// exception thrown by fn (on any thread) is rethrown here after every other
// part ran.
void ParallelRange(int n, const std::function<void(int, int)>& fn);

// ParallelRange with a thread joining for every `min_items` items (at least
// 1) instead of every 64: for loops whose items are rows of a frame's worth
// of work each, where a few already outweigh waking a worker. Everything
// else as ParallelRange.
void ParallelRange(int n, int min_items, const std::function<void(int, int)>& fn);

// ParallelRange over `rows` rows (or columns) of `row_items` pixels each: a
// thread joins for every 8192 pixels, so that the rows of a small crop are
// shared as well as those of a frame (never fewer than one row a thread).
void ParallelRows(int rows, int row_items, const std::function<void(int, int)>& fn);

// The parts ParallelRange uses for n items on a machine reporting
// `hardware_threads` (0 = unknown); the first part is the caller's.
std::vector<std::pair<int, int>> ParallelRangeParts(int n, unsigned hardware_threads);
// The same for the call taking `min_items`.
std::vector<std::pair<int, int>> ParallelRangeParts(int n, unsigned hardware_threads, int min_items);

// The parts ParallelRows uses now for `rows` rows of `row_items` pixels
// each (the thread limit applied); the first part is the caller's.
std::vector<std::pair<int, int>> ParallelRowsParts(int rows, int row_items);

// Calls fn(i) once for every i in [0, n), the items handed out one at a time
// in increasing order to the row workers and the caller, each taken only by
// a thread that starts it at once: fn(i) may wait for items below i to
// finish (a wavefront), never for one above. Exceptions as ParallelRange.
void ParallelInOrder(int n, const std::function<void(int)>& fn);

// At most this many threads per ParallelRange call from now on, the caller
// included (0: the hardware thread count). For measuring one core's speed.
void SetParallelRangeLimit(unsigned threads);

// Worker count for row loops: the hardware thread count (4 when unknown),
// never more than 32.
unsigned FilterThreadCount();

}  // namespace hostweave
