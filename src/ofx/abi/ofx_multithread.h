/* OpenFX multi-thread suite, version 1. */
#ifndef KX2_OFX_ABI_MULTITHREAD_H
#define KX2_OFX_ABI_MULTITHREAD_H

#include "ofx_core.h"

#ifdef __cplusplus
extern "C" {
#endif

#define kOfxMultiThreadSuite "OfxMultiThreadSuite"

typedef struct OfxMutex *OfxMutexHandle;

/* A function type, not a pointer type, hence the `*` in multiThread. threadIndex runs from 0 to
   threadMax - 1, so a worker can work out its share from the two numbers alone. */
typedef void(OfxThreadFunctionV1)(unsigned int threadIndex, unsigned int threadMax, void *customArg);

typedef struct OfxMultiThreadSuiteV1 {
  /* Blocks until every thread has returned; not re-entrant. */
  OfxStatus (*multiThread)(OfxThreadFunctionV1 *func, unsigned int nThreads, void *customArg);
  OfxStatus (*multiThreadNumCPUs)(unsigned int *nCPUs);
  OfxStatus (*multiThreadIndex)(unsigned int *threadIndex);
  int (*multiThreadIsSpawnedThread)(void);
  /* The new handle comes back through the pointer; the other mutex calls take the handle itself. */
  OfxStatus (*mutexCreate)(OfxMutexHandle *mutex, int lockCount);
  OfxStatus (*mutexDestroy)(const OfxMutexHandle mutex);
  OfxStatus (*mutexLock)(const OfxMutexHandle mutex);
  OfxStatus (*mutexUnLock)(const OfxMutexHandle mutex);
  OfxStatus (*mutexTryLock)(const OfxMutexHandle mutex);
} OfxMultiThreadSuiteV1;

/* Nine pointers of 8 bytes each. */
OFX_ABI_STATIC_ASSERT(sizeof(OfxMultiThreadSuiteV1) == 72, "OfxMultiThreadSuiteV1 layout");

#ifdef __cplusplus
}
#endif

#endif /* KX2_OFX_ABI_MULTITHREAD_H */
