#pragma once
// The process's row workers: threads started once, asleep while idle, that
// help callers run numbered parts of one job.

namespace hostweave {

using WorkerPoolPart = void (*)(const void* context, int part);

// Runs part(context, i) once for every i in [0, count). The caller runs part
// 0 itself, then every part no worker has taken yet, and returns when all
// have finished; the parts run by others never number more than count - 1.
// A part may itself call RunOnWorkerPool (the nested caller drains its own
// job, so waiting never depends on a free worker). The first exception a part
// throws is rethrown here once every part has finished.
void RunOnWorkerPool(int count, WorkerPoolPart part, const void* context);

// How many workers the pool holds (starting it if it has not started yet).
unsigned WorkerPoolSize();

}  // namespace hostweave
