// Several loops over bands of rows (or columns) run one after another on a
// single team of the row workers (internal to the beauty library). The zone
// retouch runs dozens of short loops on a crop; a separate ParallelRange for
// each would wake the sleeping workers every time, and on a small crop the
// caller has done most of a loop before they arrive. Here the workers are
// woken once and go from one loop to the next themselves.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace kx2 {

// One loop: fn(begin, end) over consecutive parts of [0, items), items being
// rows (or columns) of `item_pixels` pixels each. As with ParallelRange,
// nothing fn writes may depend on where the parts begin and end.
struct BandLoop {
    int items = 0;
    int item_pixels = 1;
    std::function<void(int, int)> fn;
};

// Runs the loops in order: no part of a loop starts before every part of
// the loop before it has finished. The parts of a loop are handed out one
// at a time to whichever thread of the team is free; a thread only ever
// waits for parts that another running thread has taken, so the team never
// deadlocks when the workers are busy elsewhere (the caller then runs every
// part itself). An exception thrown by fn stops the loops after the one it
// was thrown in and is rethrown here.
void run_band_loops(const std::vector<BandLoop>& loops);

// run_band_loops with a team of at most `seats` threads, the caller included.
void run_band_loops(const std::vector<BandLoop>& loops, int seats);

// Independent chains of loops run at the same time, each by run_band_loops
// on its share of the row workers (one after another when there is one
// thread): work that two chains would otherwise share loop by loop stays
// with the threads of one, which keep its data in their caches. Nothing one
// chain writes may be read or written by another. An exception stops the
// loops of its own chain only; the first is rethrown here once every chain
// is done.
void run_band_loop_chains(const std::vector<BandLoop>* chains, int count);

// The parts run_band_loops cuts a loop into.
std::vector<std::pair<int, int>> band_loop_parts(const BandLoop& loop);

}  // namespace kx2
